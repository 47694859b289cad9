"""Debian's Chromium and Firefox ESR, headless with fake capture devices,
opening one page; and a small HTTP server for the page that keeps what the
page reports. Shared by the interop test and other browser benchmarks.
"""
import argparse, http.server, json, os, shutil, signal, subprocess, tempfile, threading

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
    """Serves this folder on `host` and keeps the latest report of each page
    (and, with `out`, writes them all to that JSON file as they come)."""

    def __init__(self, host='127.0.0.1', port=0, out=None):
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
                    if out:
                        owner.write(out)
                except ValueError:
                    pass
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.lock = threading.Lock()
        self.httpd = http.server.ThreadingHTTPServer((host, port), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, page, query):
        return f'http://127.0.0.1:{self.port}/{page}?{query}'

    def report(self, url):
        return self.reports.get(url)

    def write(self, out):
        with self.lock:
            with open(out + '.part', 'w') as f:
                json.dump(self.reports, f)
            os.replace(out + '.part', out)

    def close(self):
        self.httpd.shutdown()


class Browser:
    """One headless browser process with a private profile, on one page."""

    def __init__(self, kind, url, log_path, wrap=lambda argv: argv, secure_origin=None):
        """`wrap` turns the command into the one to run (to start it in a namespace);
        `secure_origin` lets a page served over plain HTTP from that origin use the camera."""
        self.kind = kind
        self.profile = tempfile.mkdtemp(prefix=f'h29-{kind}-')
        if kind == 'chromium':
            command = ['chromium', f'--user-data-dir={self.profile}'] + CHROMIUM_FLAGS + [url]
            if secure_origin:
                command[-1:-1] = [f'--unsafely-treat-insecure-origin-as-secure={secure_origin}']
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
        self.process = subprocess.Popen(wrap(command), stdout=self.log, stderr=subprocess.STDOUT, env=env,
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


def main():
    """A page server of its own, for pages in another network namespace."""
    parser = argparse.ArgumentParser(description=main.__doc__)
    parser.add_argument('--listen', required=True, help='HOST:PORT')
    parser.add_argument('--out', required=True, help='the reports, as they come, to this JSON file')
    args = parser.parse_args()
    host, port = args.listen.rsplit(':', 1)
    server = PageServer(host, int(port), args.out)
    server.write(args.out)
    threading.Event().wait()


if __name__ == '__main__':
    main()
