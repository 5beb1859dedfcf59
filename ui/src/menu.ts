// The context menu of a torrent row, built from the snapshot taken when it opened.
import {
  close_context_menu,
  copy_info_hash,
  copy_magnet_link,
  request_pause,
  request_removal,
  request_resume,
  show_download_folder,
} from "./actions.js";
import { el } from "./dom.js";
import { is_paused } from "./format.js";
import type { ContextMenu } from "./state.js";

export function build_context_menu(menu: ContextMenu): HTMLElement[] {
  const t = menu.t;
  const overlay = el("div", { class: "ctx-overlay" });
  overlay.addEventListener("click", close_context_menu);
  overlay.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    close_context_menu();
  });

  const item = (text: string, action: () => void, cls?: string) => {
    const button = el("button", { type: "button", role: "menuitem", class: cls, text });
    button.addEventListener("click", action);
    return button;
  };
  const sep = () => el("div", { class: "ctx-sep", role: "separator" });
  const paused = is_paused(t);

  const box = el(
    "div",
    { class: "ctx-menu", role: "menu", "aria-label": t.name },
    item("📁 Åpne nedlastingsmappe", () => void show_download_folder()),
    item("🔗 Kopier magnet-lenke", () => void copy_magnet_link(t)),
    item("# Kopier info-hash", () => void copy_info_hash(t)),
    sep(),
    item(paused ? "▶ Fortsett" : "❙❙ Pause", () => {
      void (paused ? request_resume(t) : request_pause(t));
      close_context_menu();
    }),
    sep(),
    item("✕ Fjern (behold filer)", () => void request_removal(t, false, close_context_menu)),
    item("🗑 Fjern og slett filer", () => void request_removal(t, true, close_context_menu), "danger"),
  );
  box.style.left = `${menu.x}px`;
  box.style.top = `${menu.y}px`;
  return [overlay, box];
}
