#include "subsystems.hpp"

namespace zorv::desktop {

std::string_view stage_name(SleepStage stage) noexcept {
  switch (stage) {
    case SleepStage::Active:
      return "active";
    case SleepStage::LightSleep:
      return "light_sleep";
    case SleepStage::DeepSleep:
      return "deep_sleep";
  }
  return "active";
}

json::Value to_json(const SleepStatus& s) {
  json::Value v = json::Value::object();
  v["stage"] = stage_name(s.stage);
  v["reason"] = s.reason;
  v["unload_gpu_models"] = s.unload_gpu_models;
  v["pause_brain_webgl"] = s.pause_brain_webgl;
  v["allow_chat_heartbeat"] = s.allow_chat_heartbeat;
  v["workstation_locked"] = s.workstation_locked;
  v["on_battery"] = s.on_battery;
  v["manual_sleep_forced"] = s.manual_sleep_forced;
  v["window_visible"] = s.window_visible;
  v["idle_agent_secs"] = s.idle_agent_secs;
  v["idle_ui_secs"] = s.idle_ui_secs;
  v["gpu"] = s.gpu;
  return v;
}

json::Value to_json(const ProjectRegistration& p) {
  json::Value v = json::Value::object();
  v["project_id"] = p.project_id;
  v["root_path"] = p.root_path;
  v["display_name"] = p.display_name;
  v["isolated"] = p.isolated;
  v["registered_at"] = p.registered_at;
  v["updated_at"] = p.updated_at;
  return v;
}

}  // namespace zorv::desktop
