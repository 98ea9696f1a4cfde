#include "subsystems.hpp"

namespace zorv::desktop {

json::Value to_json(const SleepStatus& s) {
  auto v = json::parse(compute::sleep_status_json(s));
  return v ? std::move(*v) : json::Value::object();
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
