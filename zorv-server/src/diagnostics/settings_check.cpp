/*
 * Turns the state of the home's settings files into one finding. A first pass asks each reader
 * about its file in use, a second goes through the copies kept aside, and both add sentences to
 * one list. An empty list gives a pass; otherwise the sentences are joined into the symptom of a
 * warning, never a failure.
 */
#include "diagnostics/settings_check.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/settings_files.hpp"
#include "util/files.hpp"

namespace zorv::diagnostics {

namespace fs = std::filesystem;

DiagnosticCheck check_settings_files(const core::HomeLayout& home,
                                     const std::vector<SettingsFileReader>& readers) {
  DiagnosticCheck check;
  check.id = "settings_files";
  check.component = "settings";
  const auto reader_of = [&readers](std::string_view name) -> const SettingsFileReader* {
    const auto it = std::ranges::find(readers, name, &SettingsFileReader::name);
    return it == readers.end() ? nullptr : &*it;
  };
  // Accepts a null reader too, so a kept file whose name no reader has still gets a wording.
  const auto stand_in = [](const SettingsFileReader* r) {
    return r != nullptr && r->stand_in ? r->stand_in() : std::string("its defaults");
  };
  std::vector<std::string> problems;
  for (const auto& r : readers) {
    const fs::path file = home.root() / r.name;
    // An absent file is no problem. Links are not followed here, so a dangling link counts as
    // present and still reaches its reader.
    if (!util::path_exists_no_follow(file)) continue;
    if (auto why = r.problem(file)) {
      problems.push_back(
          fmt::format("{} cannot be read ({}); the program uses {} in its place and {}",
                      file.string(), *why, stand_in(&r),
                      core::is_settings_link(file) ? "leaves the link as it is"
                                                   : "keeps the file aside at its next start"));
    }
  }
  // Said in the present: what stands in for the file now, the copy in the settings database
  // when that reads, as the start that kept the file aside said on the terminal.
  for (const auto& kept : core::kept_settings_files(home)) {
    const std::string name = core::kept_settings_original_name(kept);
    const auto* r = reader_of(name);
    // The kept copy is read again to learn the reason. With no reader, or when the copy now reads,
    // the brackets are left out of the message.
    const auto why = r != nullptr ? r->problem(kept) : std::nullopt;
    problems.push_back(
        fmt::format("{} could not be read{} and was kept as {}; the program uses {} instead",
                    (home.root() / name).string(), why ? fmt::format(" ({})", *why) : std::string(),
                    kept.string(), stand_in(r)));
  }
  if (problems.empty()) {
    check.status = std::string(kPass);
    check.symptom = "Every settings file of the home reads.";
    check.root_cause = "No settings file is damaged or kept aside.";
    check.suggested_fix = "No action required.";
    return check;
  }
  std::string symptom;
  // Two problems A and B become `A | B`.
  for (const auto& p : problems) symptom += (symptom.empty() ? "" : " | ") + p;
  check.status = std::string(kWarn);
  check.symptom = std::move(symptom);
  check.root_cause = "A settings file was damaged or edited into a form the program cannot read.";
  check.suggested_fix =
      "Compare the kept file with the one in use, copy what you need into the file in use and "
      "restart zorv-desktop, then delete the kept file.";
  return check;
}

}  // namespace zorv::diagnostics
