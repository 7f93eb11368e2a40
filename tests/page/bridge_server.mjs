// Serves the built page over HTTP on loopback and carries its bridge over a
// WebSocket at /__bridge to a running glimmerdock-headless process: every text
// message from the page becomes one line on the back end's stdin, every line
// the back end writes goes to the page. index.html gets the bridge script
// first in its head, exactly as the desktop window serves it.

import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { createInterface } from "node:readline";
import path from "node:path";
import { WebSocketServer } from "./deps.mjs";

const contentTypes = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

export async function injectBridge(indexHtml, bridgeScript) {
  const at = indexHtml.indexOf("<head>");
  if (at < 0) throw new Error("index.html has no <head>");
  const end = at + "<head>".length;
  return indexHtml.slice(0, end) + "\n<script>\n" + bridgeScript + "\n</script>" + indexHtml.slice(end);
}

// backend: a child process with piped stdin and stdout.
// Returns { url, close() }.
export async function startBridgeServer({ distDir, bridgeScriptPath, backend }) {
  const bridgeScript = await readFile(bridgeScriptPath, "utf8");
  const root = path.resolve(distDir);

  const server = createServer(async (req, res) => {
    if (req.method !== "GET" && req.method !== "HEAD") {
      res.writeHead(405).end();
      return;
    }
    const urlPath = decodeURIComponent(new URL(req.url, "http://localhost").pathname);
    try {
      if (urlPath === "/" || urlPath === "/index.html") {
        const html = await injectBridge(await readFile(path.join(root, "index.html"), "utf8"), bridgeScript);
        res.writeHead(200, { "content-type": contentTypes[".html"] }).end(html);
        return;
      }
      const file = path.resolve(root, "." + urlPath);
      if (!file.startsWith(root + path.sep)) {
        res.writeHead(404).end();
        return;
      }
      const body = await readFile(file);
      const type = contentTypes[path.extname(file)] || "application/octet-stream";
      res.writeHead(200, { "content-type": type }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });

  const sockets = new Set();
  const wss = new WebSocketServer({ noServer: true });
  server.on("upgrade", (req, socket, head) => {
    if (new URL(req.url, "http://localhost").pathname !== "/__bridge") {
      socket.destroy();
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      sockets.add(ws);
      ws.on("close", () => sockets.delete(ws));
      ws.on("message", (data, isBinary) => {
        if (isBinary) return;
        const line = data.toString("utf8").replace(/\n/g, " ");
        backend.stdin.write(line + "\n");
      });
    });
  });

  const lines = createInterface({ input: backend.stdout });
  lines.on("line", (line) => {
    for (const ws of sockets) ws.send(line);
  });

  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    async close() {
      for (const ws of sockets) ws.terminate();
      wss.close();
      await new Promise((resolve) => server.close(resolve));
      lines.close();
    },
  };
}
