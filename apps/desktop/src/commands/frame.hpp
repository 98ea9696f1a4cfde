#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "error/core_error.hpp"
#include "record_kit/record.hpp"
#include "util/json.hpp"

namespace zorv::desktop {

struct DesktopState;

// What a window command answers besides its result: a failure of the core, which the page
// sees as the error's message, or a text of the window's own, which it sees as it is.
class CommandError {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): every core failure is a command's failure.
  CommandError(CoreError error) : error_(std::move(error)) {}
  explicit CommandError(std::string text) : error_(std::move(text)) {}

  // A core failure the page sees by its text alone, without its kind's prefix.
  static CommandError text_of(CoreError error) {
    CommandError e(std::move(error));
    e.bare_ = true;
    return e;
  }

  // The text the page receives; the one place a core failure becomes text.
  [[nodiscard]] std::string page_text() const;

 private:
  std::variant<CoreError, std::string> error_;
  bool bare_ = false;
};

// A body's answer: its result or its failure.
template <class R>
using Answer = std::expected<R, CommandError>;
using CommandResult = Answer<json::Value>;

// A text of the window's own as the failure of a body.
inline std::unexpected<CommandError> refuse(std::string text) {
  return std::unexpected(CommandError(std::move(text)));
}

// A core failure as the failure of a body, shown by its text alone: where the page shows the
// reason under a field it names already (the network settings' address and port).
inline std::unexpected<CommandError> fail_with_text(CoreError error) {
  return std::unexpected(CommandError::text_of(std::move(error)));
}

// What the page receives: the result, or the error text.
using CommandReply = std::expected<json::Value, std::string>;

// What one argument of a command holds, as a caller builds it: a text, a list of texts, a
// flag, a figure, one name of an enumeration, a list of such names, or a record (an object).
enum class ArgKind : std::uint8_t { text, text_list, flag, number, choice, choice_list, record };

// One argument of a command's argument record, in the order the record checks them.
struct CommandArg {
  std::string_view key;
  ArgKind kind;
  bool required;
  // The record's name for ArgKind::record where its description is in sight; else empty.
  std::string_view record;
};

// A command's route: its arguments decoded once into its argument record, then its body run.
// `command` is the name the texts of a refused argument use.
struct CommandRoute {
  CommandReply (*run)(DesktopState& state, std::string_view command, const json::Value& args);
  // The decoding alone: the first refused argument's text.
  std::expected<void, std::string> (*check)(std::string_view command, const json::Value& args);
  // The arguments, read from the same description the decoding follows.
  std::vector<CommandArg> (*args)();
};

// What the description of every argument record shares: its arguments are checked one after the
// other in declaration order. Its name is never shown: an argument record is never nested.
struct CommandArgsInfo : record_kit::NamedRecord<"CommandArgs"> {
  static constexpr bool each_field_in_order = true;
};

// One row of the command table: the name and its route.
struct CommandSpec {
  std::string_view name;
  CommandRoute route;
};

inline constexpr std::size_t kMinCommandNameLen = 9;
inline constexpr std::size_t kMaxCommandNameLen = 33;

// Every window command, sorted by name (commands/command_list.hpp).
const std::vector<CommandSpec>& command_table();
// The table as a caller reads it: [{"name", "args": [{"key", "kind", "required", "record"}]}]
// in table order, each argument in the order it is checked ("record" only for a record).
json::Value command_list_json();
// Exact, case-sensitive lookup; nullptr for any other name.
const CommandSpec* find_command(std::string_view name);

std::string command_not_found(std::string_view name);
// The text of a call that lacks a required argument (or, for a body, one that counts as missing).
std::string missing_key_error(std::string_view command, std::string_view key);
// The text of an argument its decoder refused.
std::string invalid_arg_error(std::string_view command, std::string_view key,
                              std::string_view reason);

// The argument text the page sent: empty means no arguments; anything else must be a JSON
// object, or the call is refused with the text the page receives.
std::expected<json::Value, std::string> parse_command_args(std::string_view command,
                                                           std::string_view text);

// Runs the command `name` of the table against `state` on the calling thread, as the
// dispatcher does on the pool; an unknown name answers command_not_found.
CommandReply call_command(DesktopState& state, std::string_view name, const json::Value& args);

namespace detail {

// Whether the record kit decodes M by itself (else the field names its decoder).
template <class M>
inline constexpr bool kit_decodes = requires(const util::Json& v, M& m) {
  record_kit::ValueTraits<M>::decode(v, m);
};
template <class T>
inline constexpr bool kit_decodes<std::optional<T>> = kit_decodes<T>;
template <class T>
inline constexpr bool kit_decodes<std::vector<T>> = kit_decodes<T>;

// Decodes the arguments of `command` into P, one field after the other in declaration order,
// so that the first refused argument in that order is the one reported. An absent key is
// refused when the field is required and takes the field's default otherwise; null counts as
// absent for a field that is not required. A json::Value field keeps the argument as the page
// sent it, checked by its decoder when it has one.
template <class P, class M>
bool decode_arg(std::string_view command, const json::Value& args,
                const record_kit::Field<P, M>& field, P& out, std::string& error) {
  M& slot = out.*(field.member);
  const auto it = args.is_object() ? args.find(std::string(field.key)) : args.end();
  const bool absent = !args.is_object() || it == args.end();
  if (absent || (it->is_null() && field.presence != record_kit::Presence::required)) {
    if (absent && field.presence == record_kit::Presence::required) {
      error = missing_key_error(command, field.key);
      return false;
    }
    slot = field.default_value ? *field.default_value : M{};
    return true;
  }
  const util::Json value(*it);
  record_kit::DecodeStatus status;
  if (field.decode_with != nullptr) {
    status = field.decode_with(value, slot);
  } else if constexpr (kit_decodes<M>) {
    status = record_kit::ValueTraits<M>::decode(value, slot);
  }
  if constexpr (std::is_same_v<M, json::Value>) slot = *it;
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>) {
    if (status && field.is_path) status = record_kit::check_path_text(slot);
  }
  if (!status) {
    error = invalid_arg_error(command, field.key, status.error());
    return false;
  }
  return true;
}

// The kind of an argument held in M; a member of a kind with no name here does not compile.
template <class M>
CommandArg arg_of(std::string_view key, bool required) {
  if constexpr (record_kit::IsOptional<M>::value) {
    return arg_of<typename M::value_type>(key, required);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return {key, ArgKind::text, required, {}};
  } else if constexpr (std::is_same_v<M, bool>) {
    return {key, ArgKind::flag, required, {}};
  } else if constexpr (std::is_integral_v<M>) {
    return {key, ArgKind::number, required, {}};
  } else if constexpr (std::is_enum_v<M>) {
    return {key, ArgKind::choice, required, {}};
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    return {key, ArgKind::text_list, required, {}};
  } else if constexpr (record_kit::IsVector<M>::value) {
    static_assert(std::is_enum_v<typename M::value_type>, "a list argument holds texts or names");
    return {key, ArgKind::choice_list, required, {}};
  } else if constexpr (requires { record_kit::RecordInfo<M>::name; }) {
    return {key, ArgKind::record, required, record_kit::RecordInfo<M>::name};
  } else {
    // A free JSON value, or a record its owner decodes out of sight (the preferences).
    static_assert(std::is_class_v<M>, "an argument the frame cannot name");
    return {key, ArgKind::record, required, {}};
  }
}

template <class P>
std::vector<CommandArg> arg_list() {
  return std::apply(
      [](const auto&... field) {
        return std::vector<CommandArg>{
            arg_of<typename record_kit::FieldMember<std::decay_t<decltype(field)>>::type>(
                field.key, field.presence == record_kit::Presence::required)...};
      },
      record_kit::RecordInfo<P>::fields());
}

inline std::vector<CommandArg> no_args() {
  return {};
}

template <class P>
std::expected<P, std::string> decode_args(std::string_view command, const json::Value& args) {
  static_assert(record_kit::Has_each_field_in_order<P>::value,
                "a command's arguments are checked in declaration order");
  P out{};
  std::string error;
  const bool ok = std::apply(
      [&](const auto&... field) { return (decode_arg(command, args, field, out, error) && ...); },
      record_kit::RecordInfo<P>::fields());
  if (!ok) return std::unexpected(std::move(error));
  return out;
}

template <class R>
CommandReply reply_of(Answer<R> answer) {
  if (!answer) return std::unexpected(answer.error().page_text());
  if constexpr (std::is_same_v<R, json::Value>) {
    return std::move(*answer);
  } else {
    return record_kit::write_value_ordered(*answer);
  }
}

template <class P, auto Body>
CommandReply run_with_args(DesktopState& state, std::string_view command, const json::Value& args) {
  auto params = decode_args<P>(command, args);
  if (!params) return std::unexpected(std::move(params.error()));
  return reply_of(Body(state, std::move(*params)));
}

template <class P>
std::expected<void, std::string> check_args(std::string_view command, const json::Value& args) {
  auto params = decode_args<P>(command, args);
  if (!params) return std::unexpected(std::move(params.error()));
  return {};
}

template <auto Body>
CommandReply run_without_args(DesktopState& state, std::string_view, const json::Value&) {
  return reply_of(Body(state));
}

inline std::expected<void, std::string> no_check(std::string_view, const json::Value&) {
  return {};
}

}  // namespace detail

// The route of a command whose arguments are the record P (described with the record kit,
// camelCase keys, `each_field_in_order`): `Body(DesktopState&, P)` answers an Answer<R>, R
// being json::Value or a record written in declaration order.
template <class P, auto Body>
inline constexpr CommandRoute with_args{&detail::run_with_args<P, Body>, &detail::check_args<P>,
                                        &detail::arg_list<P>};

// The route of a command without arguments (whatever the page sends is ignored):
// `Body(DesktopState&)`.
template <auto Body>
inline constexpr CommandRoute without_args{&detail::run_without_args<Body>, &detail::no_check,
                                           &detail::no_args};

using CommandBody = std::function<CommandReply(const json::Value& args)>;
// ok: the result as JSON text; otherwise the error text.
using ReplyFn = std::function<void(bool ok, std::string payload)>;

// Matches names against the table and runs each call as its own task through `spawn`.
class CommandDispatcher {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  explicit CommandDispatcher(Spawn spawn) : spawn_(std::move(spawn)) {}

  // Registered before the window opens; not changed afterwards.
  void set_body(std::string_view name, CommandBody body);

  // True when the call was started; false for a name this program does not serve, which the
  // caller answers with command_not_found. Never waits for the command.
  bool invoke_handler(const std::string& name, json::Value args, ReplyFn reply) const;
  // The same for the argument text as the page sent it (parse_command_args).
  bool invoke_handler_text(const std::string& name, std::string args_json, ReplyFn reply) const;

 private:
  // The table row and the body of `name`; both null when this program does not serve it.
  std::pair<const CommandSpec*, const CommandBody*> served(std::string_view name) const;

  Spawn spawn_;
  std::map<std::string, CommandBody, std::less<>> bodies_;
};

// The body the dispatcher runs for `spec`: its route against `state`.
CommandBody bind_command(DesktopState& state, const CommandSpec& spec);

// Gives `dispatcher` the body of every row of the table that has one; the bodies run against
// `state`, which outlives the dispatcher.
void register_commands(CommandDispatcher& dispatcher, DesktopState& state);

}  // namespace zorv::desktop

// The description of a command's argument record, in namespace zorv::record_kit: its fields in
// declaration order, spelt with R for the record: required("query", &R::query).
#define ZORV_COMMAND_ARGS(Type, ...)                   \
  template <>                                          \
  struct RecordInfo<Type> : desktop::CommandArgsInfo { \
    static const auto& fields() {                      \
      using R = Type;                                  \
      static const auto f = std::tuple{__VA_ARGS__};   \
      return f;                                        \
    }                                                  \
  }
