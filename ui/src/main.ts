// Builds the page once, redraws it from page_state, and runs mount and unmount.
import { check_for_update, handle_drag_drop, load_speed_limits, read_maximized, refresh } from "./actions.js";
import { listen } from "./bridge.js";
import { place } from "./dom.js";
import { build_add_form, build_drop_overlay, build_error_banner, build_header, build_titlebar } from "./frame.js";
import { build_context_menu } from "./menu.js";
import { add_view, page_state, render_now } from "./state.js";
import { build_limits_popover, build_statusbar } from "./statusbar.js";
import { build_list_area, build_search } from "./table.js";
import type { ContextMenu } from "./state.js";

function build(root: HTMLElement): void {
  const anchor = () => document.createComment("");
  const titlebar = build_titlebar();
  const drop = build_drop_overlay();
  const header = build_header();
  const form = build_add_form();
  const banner = build_error_banner();
  const search = build_search();
  const list = build_list_area();
  const statusbar = build_statusbar();

  const main = document.createElement("main");
  main.className = "main";
  const [banner_at, search_at] = [anchor(), anchor()];
  main.append(header.node, form.node, banner_at, search_at, list.node);

  const [drop_at, status_at, menu_at, popover_at] = [anchor(), anchor(), anchor(), anchor()];
  root.append(titlebar.node, drop_at, main, status_at, menu_at, popover_at);

  let menu_shown: ContextMenu | null = null;
  let menu_nodes: HTMLElement[] = [];
  let popover_nodes: HTMLElement[] = [];

  add_view(() => {
    const s = page_state;
    titlebar.render();
    place(drop_at, drop, s.drag_over);
    header.render();
    form.render();
    banner.render();
    place(banner_at, banner.node, s.error_text !== "");
    search.render();
    place(search_at, search.node, s.torrents.length > 3);
    list.render();
    statusbar.render();
    place(status_at, statusbar.node, s.stats !== null);

    if (s.context_menu !== menu_shown) {
      for (const node of menu_nodes) node.remove();
      menu_nodes = s.context_menu ? build_context_menu(s.context_menu) : [];
      for (const node of menu_nodes) menu_at.before(node);
      menu_shown = s.context_menu;
    }
    if (s.limits_popover_open !== popover_nodes.length > 0) {
      for (const node of popover_nodes) node.remove();
      popover_nodes = s.limits_popover_open ? build_limits_popover() : [];
      for (const node of popover_nodes) popover_at.before(node);
    }
  });
  render_now();
}

let refresh_timer: number | undefined;
let stop_resize: (() => Promise<void>) | undefined;
let stop_drag: (() => Promise<void>) | undefined;

async function mount(): Promise<void> {
  void refresh();
  refresh_timer = window.setInterval(() => void refresh(), 1000);
  void check_for_update();
  void read_maximized();
  void load_speed_limits();
  try {
    stop_resize = await listen("resize", () => void read_maximized());
  } catch (failure) {
    console.error(failure);
  }
  handle_drag_drop().then(
    (stop) => (stop_drag = stop),
    (failure) => console.error(failure),
  );
}

function unmount(): void {
  if (refresh_timer !== undefined) window.clearInterval(refresh_timer);
  refresh_timer = undefined;
  void stop_resize?.();
  void stop_drag?.();
}

build(document.body);
window.addEventListener("pagehide", unmount, { once: true });
void mount();
