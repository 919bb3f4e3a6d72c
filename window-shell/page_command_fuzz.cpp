// libFuzzer target: any message from a page must give one answer or none, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "window-shell/dispatcher.h"
#include "window-shell/scope.h"

namespace {

// Accepts nearly everything and does nothing, so a run stays within parsing and routing. Only
// "main" exists, which lets inputs reach both outcomes of the label check.
class NullOps : public wm::shell::ShellOps {
 public:
  wm::Result<void> create_window(const wm::shell::WindowConfig&) override { return {}; }
  bool has_window(const std::string& label) override { return label == "main"; }
  wm::Result<void> show_window(const std::string&) override { return {}; }
  wm::Result<void> hide_window(const std::string&) override { return {}; }
  wm::Result<void> focus_window(const std::string&) override { return {}; }
  wm::Result<void> destroy_window(const std::string&) override { return {}; }
  void watch_close(const std::string&, const std::string&, bool) override {}
  wm::Result<void> emit(const std::string&, const wm::shell::Json&) override { return {}; }
  void listen(const std::string&, const std::string&, bool) override {}
  wm::Result<void> open_link(const std::string&) override { return {}; }
  std::optional<std::string> locale() override { return "en-US"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and reused for every input. It must be static and come before the dispatcher, which
  // keeps a reference to it; being static, it also needs no capture in the lambda below.
  static NullOps ops;
  static wm::shell::Dispatcher dispatcher = [] {
    wm::shell::Dispatcher d(ops, std::string(wm::shell::kDefaultLinkScope),
                            wm::shell::UnknownCommand::kReject);
    d.add("echo", [](const wm::shell::Invocation& call, wm::shell::Responder r) {
      // A missing or non-text argument passes through map untouched, so value and error are both
      // answered here.
      r.answer(
          wm::shell::text_arg(call, "text").map([](std::string t) { return wm::shell::Json(t); }));
    });
    return d;
  }();
  std::string message(reinterpret_cast<const char*>(data), size);
  int answers = 0;
  // Each reply is parsed again, which throws if it is not valid JSON.
  dispatcher.dispatch("main", message, wm::shell::Responder([&](std::string reply) {
                        (void)wm::shell::Json::parse(reply);
                        ++answers;
                      }));
  // No answer at all is accepted; only a second one stops the run.
  if (answers > 1) __builtin_trap();
  (void)wm::shell::page_address(message);
  (void)wm::shell::in_app_origin(message);
  return 0;
}
