#!/usr/bin/env bash
# Installs the Debian packages as an administrator would and checks them: run
# as root on a machine that may be changed (CI). Builds them first with
# scripts/build-packages.sh unless --debs names a folder that holds them.
#
#   scripts/test-packages.sh [--debs DIR] [--port PORT]
#
# 1. apt-get install ./halvern_*.deb ./halvern-server_*.deb: dependencies come
#    from the packages' metadata, so a missing Depends fails here.
# 2. --help and --version of both programs; the man pages are installed.
# 3. The service: there is no systemd as PID 1 here, so the unit is checked
#    with systemd-analyze and its ExecStart is run as the unit says (its User
#    and Group, its EnvironmentFile, its StateDirectory) until the port answers.
# 4. The installed client signs in to it under Xvfb: the server issues an
#    identity and the client stores it.
# 5. apt-get purge leaves none of the files dpkg listed, and nothing of ours
#    under /etc, /usr, /var or /lib.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=""
port=""
while [ $# -gt 0 ]; do
  case "$1" in
    --debs) debs="$(realpath "$2")"; shift 2 ;;
    --port) port="$2"; shift 2 ;;
    *) echo "usage: $0 [--debs DIR] [--port PORT]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "test-packages: must run as root (it installs and purges system packages)" >&2
  exit 2
fi
if [ -z "$debs" ]; then
  bash scripts/build-packages.sh
  debs="$PWD/build/deb"
fi
if [ -z "$port" ]; then
  port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
fi

work="$(mktemp -d /tmp/halvern-packages.XXXXXX)"
chmod 0755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if dpkg -s halvern >/dev/null 2>&1 || dpkg -s halvern-server >/dev/null 2>&1; then
    apt-get purge -y -qq halvern halvern-server >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "test-packages: FAIL: $*" >&2; exit 1; }
step() { echo "test-packages: $*"; }

step "installing"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends \
  "$debs"/halvern_*.deb "$debs"/halvern-server_*.deb >"$work/install.log" 2>&1 \
  || { cat "$work/install.log"; fail "apt-get install"; }
dpkg -L halvern halvern-server | sort -u >"$work/files"

step "--help, --version and man pages"
for program in halvern halvern-server; do
  # Read all of it first: grep -q stops at the first match, and a longer
  # text would then die of SIGPIPE under pipefail.
  help="$("$program" --help)" || fail "$program --help"
  grep -q -- "--profile\|--listen" <<<"$help" || fail "$program --help"
  "$program" --version | grep -qx "$program 0.1.0" || fail "$program --version: $("$program" --version)"
  grep -qx "/usr/share/man/man1/$program.1.gz" "$work/files" || fail "no man page in the package of $program"
done

step "the service"
unit=/lib/systemd/system/halvern-server.service
[ -f "$unit" ] || fail "no unit $unit"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify --man=no "$unit" 2>&1 | { grep -v "Failed to .*\(bus\|connect\)" || true; } | tee "$work/verify.log"
  [ ! -s "$work/verify.log" ] || fail "systemd-analyze verify reported problems"
fi
value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
user="$(value User)"
group="$(value Group)"
environment_file="$(value EnvironmentFile)"
exec_start="$(value ExecStart)"
state_dir="/var/lib/$(value StateDirectory)"
[ "$(stat -c %U:%a "$state_dir")" = "$user:700" ] || fail "$state_dir is $(stat -c %U:%a "$state_dir")"
# An administrator's edit of the shipped options: another port, as this machine may use the default.
sed -i "s/127\.0\.0\.1:8765/127.0.0.1:$port/" "${environment_file#-}"
sed -i "s|\"server_url\": *\"[^\"]*\"|\"server_url\": \"ws://127.0.0.1:$port/\"|" /etc/halvern/config.json
grep -q "127.0.0.1:$port" /etc/halvern/config.json || fail "config.json has no server_url to point at the test port"
# systemd splits "$VAR" in ExecStart into words: so does the shell here.
(
  set -a
  # shellcheck disable=SC1090
  . "${environment_file#-}"
  set +a
  cd "$state_dir"
  umask "$(value UMask)"
  # shellcheck disable=SC2046
  exec setpriv --reuid="$user" --regid="$group" --init-groups env HOME="$state_dir" $(envsubst <<<"$exec_start")
) >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  kill -0 "${pids[-1]}" 2>/dev/null || { cat "$work/server.log"; fail "halvern-server exited"; }
  sleep 0.1
done
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || fail "halvern-server does not listen on $port"
[ "$(stat -c %U "$state_dir/halvern-server.sqlite")" = "$user" ] || fail "the database is not the service user's"

step "the installed client signs in"
home="$work/home"
mkdir -p "$home"
exec 4< <(Xvfb -displayfd 1 -screen 0 1280x720x24 -nolisten tcp 2>"$work/xvfb.log")
pids+=($!)
read -r -t 20 display <&4 || fail "Xvfb did not start"
# No session bus: the client must sign in without one (no badge, no notifications).
HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home" DISPLAY=":$display" QT_QPA_PLATFORM=xcb \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" HALVERN_MEDIA_SOURCE=test \
  halvern --profile packaged >"$work/client.log" 2>&1 &
pids+=($!)
identity="$home/data/Tessaly/halvern/profiles/packaged/identity.json"
for _ in $(seq 300); do
  [ -s "$identity" ] && break
  kill -0 "${pids[-1]}" 2>/dev/null || { cat "$work/client.log"; fail "halvern exited"; }
  sleep 0.1
done
[ -s "$identity" ] || { cat "$work/client.log"; fail "the client stored no identity"; }
grep -q '"id"' "$identity" || fail "the stored identity has no id"
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
pids=()

step "remove and purge"
apt-get remove -y -qq halvern halvern-server >/dev/null
apt-get purge -y -qq halvern halvern-server >/dev/null
left=()
while IFS= read -r path; do
  # Shared folders such as /usr/bin stay; files and our own folders must go.
  if [ -e "$path" ] && { [ ! -d "$path" ] || [[ "$path" == *halvern* ]]; }; then left+=("$path"); fi
done <"$work/files"
while IFS= read -r path; do left+=("$path"); done < <(find /etc /usr /var /lib -xdev -name '*halvern*' \
  -not -path '/var/cache/apt/*' -not -path '/var/lib/dpkg/*' -not -path '/var/log/*' -not -path '/var/tmp/*' \
  2>/dev/null)
[ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
step "all passed (port $port)"
