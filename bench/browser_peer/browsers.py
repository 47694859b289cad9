"""Debian's Chromium and Firefox ESR, headless with fake capture devices,
opening one page; and a small HTTP server for the page that keeps what the
page reports. Shared by the interop test and other browser benchmarks.
"""
import http.server, json, os, shutil, signal, subprocess, tempfile, threading

HERE = os.path.dirname(os.path.abspath(__file__))

CHROMIUM_FLAGS = [
    '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    '--autoplay-policy=no-user-gesture-required',
    # Real host addresses, not mDNS names: libnice resolves no .local names.
    '--disable-features=WebRtcHideLocalIpsWithMdns',
]

FIREFOX_PREFS = {
    'media.navigator.streams.fake': True,
    'media.navigator.permission.disabled': True,
    'media.peerconnection.ice.obfuscate_host_addresses': False,
    'media.autoplay.default': 0,
    'browser.shell.checkDefaultBrowser': False,
    'browser.startup.homepage_override.mstone': 'ignore',
    'datareporting.policy.dataSubmissionEnabled': False,
    'toolkit.telemetry.reportingpolicy.firstRun': False,
    'app.update.disabledForTesting': True,
    'network.captive-portal-service.enabled': False,
    'network.connectivity-service.enabled': False,
}


class PageServer:
    """Serves this folder on 127.0.0.1 and keeps the latest report of each page."""

    def __init__(self):
        self.reports = {}
        owner = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=HERE, **kwargs)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
                try:
                    report = json.loads(body)
                    owner.reports[self.headers.get('Referer', '')] = report
                except ValueError:
                    pass
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, page, query):
        return f'http://127.0.0.1:{self.port}/{page}?{query}'

    def report(self, url):
        return self.reports.get(url)

    def close(self):
        self.httpd.shutdown()


class Browser:
    """One headless browser process with a private profile, on one page."""

    def __init__(self, kind, url, log_path):
        self.kind = kind
        self.profile = tempfile.mkdtemp(prefix=f'h29-{kind}-')
        if kind == 'chromium':
            command = ['chromium', f'--user-data-dir={self.profile}'] + CHROMIUM_FLAGS + [url]
        elif kind == 'firefox':
            with open(os.path.join(self.profile, 'user.js'), 'w') as prefs:
                for name, value in FIREFOX_PREFS.items():
                    prefs.write(f'user_pref({json.dumps(name)}, {json.dumps(value)});\n')
            command = ['firefox-esr', '--headless', '--no-remote', '--profile', self.profile, url]
        else:
            raise ValueError(kind)
        # Their temporary files (and the sound client's) go into the profile, removed on close.
        env = dict(os.environ, HOME=self.profile, TMPDIR=self.profile, MOZ_HEADLESS='1')
        self.log = open(log_path, 'w')
        self.process = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT, env=env,
                                        start_new_session=True)

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)
