// The window's declared tab order, as the build reads it: the `data-tab` keys of the buttons
// in the page's navigation bar (`<nav class="nav-tabs">` of apps/desktop/ui/index.html).
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const PAGE_DIR = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "apps", "desktop", "ui");

export function declaredTabs(html = readFileSync(join(PAGE_DIR, "index.html"), "utf8")) {
  const begin = html.indexOf('<nav class="nav-tabs"');
  const end = begin < 0 ? -1 : html.indexOf("</nav>", begin);
  if (end < 0) throw new Error("the page has no closed navigation bar");
  return [...html.slice(begin, end).matchAll(/data-tab="([a-z0-9_-]+)"/g)].map((m) => m[1]);
}
