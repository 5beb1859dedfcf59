// Copies the page's static files next to the compiled scripts.
import { cpSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const from = join(root, "static");
for (const name of readdirSync(from)) {
  cpSync(join(from, name), join(root, "dist", name));
}
