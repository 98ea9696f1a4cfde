/*
 * Carries out a tray menu choice by comparing its id; an unknown id does nothing. The sleep and
 * wake items change the manual sleep state and tell the page and the tooltip at once, without
 * waiting for the scheduler. The chat import goes to the blocking pool, while the other branches
 * make their calls on the caller's thread.
 */
#include <string>

#include <fmt/format.h>

#include "core_wiring.hpp"
#include "desktop_app.hpp"

namespace zorv::desktop {

// The tray menu's items, by the id the tray gives each.
void DesktopApp::on_tray_menu_event(const std::string& id) {
  const Subsystems& s = state_.subsystems;
  if (id == "tray_show") {
    show_main_window();
  } else if (id == "tray_hide") {
    hide_main_window();
  } else if (id == "tray_sleep_now") {
    set_manual_sleep(true);
    // Requests the unload now; the scheduler's next tick can be 30 seconds away.
    s.models.unload_idle(0, true);
    json::Value p = json::Value::object();
    p["stage"] = "deep_sleep";
    p["reason"] = "Tray Sleep Now (0% GPU & CPU)";
    p["pause_brain_webgl"] = true;
    emit_event("zorv://sleep-state", p);
    set_tray_tooltip("Zorv \u2014 Deep Sleep (0% GPU & CPU)");
  } else if (id == "tray_wake_now") {
    set_manual_sleep(false);
    json::Value p = json::Value::object();
    p["stage"] = "active";
    p["reason"] = "Woken from tray";
    p["pause_brain_webgl"] = false;
    emit_event("zorv://sleep-state", p);
    set_tray_tooltip("Zorv \u2014 Active Workspace");
    show_main_window();
  } else if (id == "tray_sync_now") {
    // No time budget here, unlike the scheduler's imports. The job holds a plain `this`, so the
    // app must outlive it.
    runtime_.post_blocking([this] {
      state_.subsystems.chats.sync(std::nullopt);
      json::Value p = json::Value::object();
      p["ok"] = true;
      emit_event("zorv://chat-sync-complete", p);
    });
  } else if (id == "tray_vram_status") {
    const VramSummary v = s.models.probe_vram();
    std::string text;
    // A record without this field counts as having no GPU.
    if (v.gpu.value("gpu_present", false)) {
      const std::string name = v.gpu.contains("gpu_name") && v.gpu["gpu_name"].is_string()
                                   ? v.gpu["gpu_name"].get<std::string>()
                                   : std::string("GPU");
      // Reads, for example, "2048 MB / 8192 MB VRAM (Zorv 512 MB)" between the GPU and model
      // names; a missing figure shows as 0.
      text = fmt::format("Zorv \u2014 {} \u00b7 {} MB / {} MB VRAM (Zorv {} MB) \u00b7 {}", name,
                         v.gpu.value("used_vram_mb", 0ull), v.gpu.value("total_vram_mb", 0ull),
                         v.gpu.value("zorv_vram_mb", 0ull), v.active_model_name);
    } else {
      text = fmt::format("Zorv \u2014 CPU Mode \u00b7 {}", v.active_model_name);
    }
    set_tray_tooltip(text);
    json::Value p = json::Value::object();
    p["summary"] = text;
    p["gpu"] = v.gpu;
    emit_event("zorv://tray-vram-status", p);
    show_main_window();
  } else if (id == "tray_quit") {
    request_exit_after_shutdown();
  }
}

}  // namespace zorv::desktop
