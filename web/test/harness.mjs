// What the browser tests and the benchmark share: the site served on
// 127.0.0.1, and Debian's chromium started headless by playwright-core.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { createRequire } from "node:module";

// playwright-core as the build installed it (PHASER_NODE_MODULES), else from
// build/web/npm, else wherever node finds it.
function loadPlaywright() {
  const here = path.dirname(new URL(import.meta.url).pathname);
  const places = [process.env.PHASER_NODE_MODULES, path.join(here, "../../build/web/npm/node_modules")];
  for (const place of places) {
    if (place && fs.existsSync(path.join(place, "playwright-core")))
      return createRequire(path.join(place, "..", "package.json"))("playwright-core");
  }
  return createRequire(import.meta.url)("playwright-core");
}
const { chromium } = loadPlaywright();

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".wasm": "application/wasm",
                ".png": "image/png" };

// Serves `dir` on a free port of 127.0.0.1; resolves to { url, close }.
export function serveSite(dir) {
  const root = path.resolve(dir);
  const server = http.createServer((request, response) => {
    const name = decodeURIComponent(new URL(request.url, "http://x").pathname);
    const file = path.join(root, name.endsWith("/") ? `${name}index.html` : name);
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404).end("not found");
      return;
    }
    response.writeHead(200, { "Content-Type": types[path.extname(file)] ?? "application/octet-stream" });
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((resolve, reject) => {
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () =>
      resolve({ url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() }));
  });
}

// Debian's chromium from PATH (or PHASER_CHROMIUM); playwright adds --no-sandbox as root.
export function chromiumPath() {
  if (process.env.PHASER_CHROMIUM) return process.env.PHASER_CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(path.delimiter))
    for (const name of ["chromium", "chromium-browser"]) {
      const file = path.join(dir, name);
      if (fs.existsSync(file)) return file;
    }
  throw new Error("chromium not found on PATH (Debian package chromium)");
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required"],
  });
}
