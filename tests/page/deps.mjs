// The npm packages live with the page in frontend/node_modules (one
// package-lock.json for the page's build and its tests); load them from there.
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const frontendDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../frontend");
const require = createRequire(path.join(frontendDir, "package.json"));

export const { chromium } = require("playwright-core");
export const { WebSocketServer } = require("ws");
