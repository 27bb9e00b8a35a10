#!/usr/bin/env bash
# Builds the browser page and serves it on 127.0.0.1 (default port 8000):
#   scripts/serve-web.sh [PORT]
# An audio worklet needs a secure context: http://127.0.0.1 is one, file:// is not.
set -euo pipefail
cd "$(dirname "$0")/.."
port=${1:-8000}
if ! [[ $port =~ ^[0-9]+$ ]] || ((port < 1 || port > 65535)); then
  echo "serve-web: '$port' is not a port number (1 to 65535)" >&2
  exit 2
fi
scripts/install-deps.sh cmake g++ make emscripten
# A first configuration for the site alone; an existing one (with the checks) is kept.
[ -f build/web/CMakeCache.txt ] || cmake --preset web -DPHASER_WEB_TESTS=OFF -DPHASER_BUILD_TOOLS=OFF >/dev/null
cmake --build --preset web --target phaser_site -j "$(nproc)"
exec python3 - "$port" build/web/site <<'PY'
import functools, http.server, sys
port, site = int(sys.argv[1]), sys.argv[2]
class Quiet(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".js": "text/javascript", ".wasm": "application/wasm"}
    def log_message(self, *args):
        pass
try:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(Quiet, directory=site))
except OSError as error:
    sys.exit(f"serve-web: cannot serve on 127.0.0.1:{port}: {error.strerror}")
print(f"serve-web: open http://127.0.0.1:{port}/ in a browser (Ctrl-C stops)", flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    print()
PY
