/*
 * Turns the policy's JSON text into a value, or an empty object if parsing fails.
 */
#include "subsystems.hpp"

namespace zorv::desktop {

json::Value to_json(const SleepStatus& s) {
  auto v = json::parse(policy::sleep_status_json(s));
  return v ? std::move(*v) : json::Value::object();
}

}  // namespace zorv::desktop
