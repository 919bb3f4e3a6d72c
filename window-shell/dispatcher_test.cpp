/*
 * Feeds Dispatcher the message texts a page would send and compares the reply texts, with a
 * recording ShellOps in place of real windows. Fixture joins the two and registers two commands;
 * its call() sends one message and returns what the responder was given. A recorded shell call
 * shows that a request got through, and an empty record that it was refused first or needed only a
 * query. The last tests check script building and window options without a dispatcher.
 */
#include "window-shell/dispatcher.h"

#include <gtest/gtest.h>

#include <vector>

#include "window-shell/bridge.h"
#include "window-shell/scope.h"

namespace wm::shell {
namespace {

// Notes each request that succeeds as one line of text, arguments in order, so a test can compare
// it with a single string. The queries has_window and locale leave no note, which is why the
// window_exists cases expect an empty list.
class FakeOps : public ShellOps {
 public:
  std::vector<std::string> calls;
  // Unset until a test fills it, so wm|locale answers null by default.
  std::optional<std::string> locale_value;

  Result<void> create_window(const WindowConfig& c) override {
    // Height is not noted: the 850 by 600 window of the create case reads "create notices #/N
    // 850".
    calls.push_back("create " + c.label + " " + c.page + " " + std::to_string(c.size.width));
    return {};
  }
  // "main" is the one existing window: creating it again is refused, while "notices" can be
  // created.
  bool has_window(const std::string& label) override { return label == "main"; }
  Result<void> show_window(const std::string& l) override { return record("show " + l); }
  Result<void> hide_window(const std::string& l) override { return record("hide " + l); }
  Result<void> focus_window(const std::string& l) override { return record("focus " + l); }
  Result<void> destroy_window(const std::string& l) override {
    // Fails before anything is recorded, so destroying "gone" leaves the list empty and this text
    // comes back as the rejection.
    if (l != "main") return fail("window not found: " + l);
    return record("destroy " + l);
  }
  void watch_close(const std::string& owner, const std::string& target, bool on) override {
    calls.push_back("watch " + owner + " " + target + (on ? " on" : " off"));
  }
  Result<void> emit(const std::string& event, const Json& payload) override {
    // dump() writes the keys in the order they are stored, so a payload sent as b then a must be
    // noted as b then a.
    return record("emit " + event + " " + payload.dump());
  }
  void listen(const std::string& window, const std::string& event, bool on) override {
    calls.push_back("listen " + window + " " + event + (on ? " on" : " off"));
  }
  Result<void> open_link(const std::string& url) override { return record("open " + url); }
  std::optional<std::string> locale() override { return locale_value; }

 private:
  Result<void> record(std::string call) {
    calls.push_back(std::move(call));
    return {};
  }
};

struct Fixture {
  FakeOps ops;
  // Declared after ops because it keeps a reference to it, and members are built in the order of
  // their declaration.
  Dispatcher dispatcher;
  explicit Fixture(UnknownCommand unknown = UnknownCommand::kReject)
      : dispatcher(ops, std::string(kDefaultLinkScope), unknown) {
    dispatcher.add("echo", [](const Invocation& call, Responder r) {
      auto text = text_arg(call, "text");
      if (!text) return r.reject(text.error().message());
      r.resolve(*text);
    });
    // The level is checked first, so a call missing both arguments would be rejected for the
    // level. Its value is not checked: any text passes.
    dispatcher.add("log_from_js", [](const Invocation& call, Responder r) {
      auto level = text_arg(call, "level");
      if (!level) return r.reject(level.error().message());
      auto message = text_arg(call, "message");
      if (!message) return r.reject(message.error().message());
      r.resolve(nullptr);
    });
  }

  // The reply text, or "(none)" when the call got no answer.
  std::string call(const std::string& message, const std::string& window = "main") {
    // Stays "(none)" unless the responder runs. The lambda holds this local by reference, so
    // call() suits only commands that answer before dispatch returns; a responder kept for later
    // would write to a variable that is gone.
    std::string reply = "(none)";
    dispatcher.dispatch(window, message, Responder([&](std::string json) { reply = json; }));
    return reply;
  }
};

TEST(Dispatcher, CommandsAndTheirErrors) {
  struct Case {
    const char* message;
    const char* reply;
  };
  for (
      const Case& c : {
          // A missing key and a null give the same error, a number gives a type error, and an args
          // array is refused as a whole. Leaving args out altogether is fine, as the second "nope"
          // case shows. The last three messages name no command at all: one is not JSON, one has
          // no cmd, and one has a number as cmd.
          Case{R"({"cmd":"echo","args":{"text":"héllo"}})", R"({"ok":true,"value":"héllo"})"},
          Case{R"({"cmd":"nope","args":{}})", R"({"ok":false,"error":"command nope not found"})"},
          Case{R"({"cmd":"nope"})", R"({"ok":false,"error":"command nope not found"})"},
          Case{
              R"({"cmd":"echo","args":{}})",
              R"({"ok":false,"error":"invalid args `text` for command `echo`: command echo missing required key text"})"},
          Case{
              R"({"cmd":"echo","args":{"text":null}})",
              R"({"ok":false,"error":"invalid args `text` for command `echo`: command echo missing required key text"})"},
          Case{
              R"({"cmd":"echo","args":{"text":5}})",
              R"({"ok":false,"error":"invalid args `text` for command `echo`: invalid type: number, expected a string"})"},
          Case{
              R"({"cmd":"echo","args":[1]})",
              R"({"ok":false,"error":"invalid args `text` for command `echo`: arguments are not an object"})"},
          Case{
              R"({"cmd":"log_from_js","args":{"level":"info"}})",
              R"({"ok":false,"error":"invalid args `message` for command `log_from_js`: command log_from_js missing required key message"})"},
          Case{R"({"cmd":"log_from_js","args":{"level":"warning","message":"m"}})",
               R"({"ok":true,"value":null})"},
          Case{R"(not json)", R"({"ok":false,"error":"invalid command message"})"},
          Case{R"({"args":{}})", R"({"ok":false,"error":"invalid command message"})"},
          Case{R"({"cmd":7})", R"({"ok":false,"error":"invalid command message"})"},
      }) {
    SCOPED_TRACE(c.message);
    Fixture f;
    EXPECT_EQ(f.call(c.message), c.reply);
  }
}

TEST(Dispatcher, UnknownCommandsCanGoUnanswered) {
  Fixture f(UnknownCommand::kNoAnswer);
  EXPECT_EQ(f.call(R"({"cmd":"nope"})"), "(none)");
  // The setting touches unknown names only; a known command is still answered.
  EXPECT_EQ(f.call(R"({"cmd":"echo","args":{"text":"x"}})"), R"({"ok":true,"value":"x"})");
}

TEST(Dispatcher, AResponderAnswersOnceFromAnyThread) {
  Fixture f;
  // Starts without a state and takes over that of the call when the handler assigns it. Copies
  // share one state, so the single answer counts for them together.
  Responder kept;
  int answers = 0;
  f.dispatcher.add("later", [&](const Invocation&, Responder r) { kept = r; });
  f.dispatcher.dispatch("main", R"({"cmd":"later"})", Responder([&](std::string) { ++answers; }));
  EXPECT_EQ(answers, 0);
  // The join orders the increment before the reads below, so a plain int is enough for the count.
  std::thread([&] { kept.resolve(1); }).join();
  // A rejection after a value is dropped just like a second value would be: the count stays at 1.
  kept.reject("again");
  EXPECT_EQ(answers, 1);
}

TEST(Dispatcher, AThrowingCommandIsRejected) {
  Fixture f;
  // The call has no args, so they are an empty object and at() throws. The handler never uses its
  // responder, so the rejection has to come from dispatch itself.
  f.dispatcher.add("throws", [](const Invocation& call, Responder) {
    (void)call.args.at("missing").get<int>();
  });
  // Only the start is compared; what follows the colon is left open.
  EXPECT_TRUE(
      f.call(R"({"cmd":"throws"})").starts_with(R"({"ok":false,"error":"command throws failed: )"));
}

TEST(Dispatcher, RepliesKeepKeyOrder) {
  // An object type that sorts its keys would put alpha before zeta and a before b.
  EXPECT_EQ(reply_json(Json::parse(R"({"zeta":1,"alpha":{"b":2,"a":3}})")),
            R"({"ok":true,"value":{"zeta":1,"alpha":{"b":2,"a":3}}})");
}

TEST(Dispatcher, BuiltInFacilities) {
  struct Case {
    const char* message;
    // nullptr where only the start of the error is compared.
    const char* reply;
    const char* call;  // what reached the shell, or nullptr
  };
  for (
      const Case& c : {
          // Links outside the scope, bad event names, foreign pages and labels already taken must
          // be refused before the shell is asked, so those cases expect no call. An `on` that is
          // left out counts as true, for listening and for watching a close alike. An unknown
          // "wm|" name is rejected in the same words as an unknown command.
          Case{R"({"cmd":"wm|open_link","args":{"url":"https://example.com/x"}})",
               R"({"ok":true,"value":null})", "open https://example.com/x"},
          Case{R"({"cmd":"wm|open_link","args":{"url":"mailto:a@b.c"}})",
               R"({"ok":true,"value":null})", "open mailto:a@b.c"},
          Case{R"({"cmd":"wm|open_link","args":{"url":"file:///bin/sh"}})",
               R"({"ok":false,"error":"link not allowed by the open-link scope: file:///bin/sh"})",
               nullptr},
          Case{R"({"cmd":"wm|open_link","args":{"url":"http://"}})",
               R"({"ok":false,"error":"link not allowed by the open-link scope: http://"})",
               nullptr},
          Case{R"({"cmd":"wm|emit","args":{"event":"ping","payload":{"b":1,"a":2}}})",
               R"({"ok":true,"value":null})", R"(emit ping {"b":1,"a":2})"},
          Case{R"({"cmd":"wm|emit","args":{"event":"bad name"}})",
               R"({"ok":false,"error":"invalid event name: bad name"})", nullptr},
          Case{R"({"cmd":"wm|listen","args":{"event":"auth_status_update"}})",
               R"({"ok":true,"value":null})", "listen about auth_status_update on"},
          Case{R"({"cmd":"wm|listen","args":{"event":"ping","on":false}})",
               R"({"ok":true,"value":null})", "listen about ping off"},
          Case{R"({"cmd":"wm|listen","args":{"event":"a b"}})",
               R"({"ok":false,"error":"invalid event name: a b"})", nullptr},
          Case{
              R"({"cmd":"wm|window_create","args":{"label":"notices","options":{"url":"#/N","width":850,"height":600}}})",
              R"({"ok":true,"value":null})", "create notices #/N 850"},
          Case{
              R"({"cmd":"wm|window_create","args":{"label":"x","options":{"url":"https://evil.example/"}}})",
              R"({"ok":false,"error":"Window page must belong to the app: https://evil.example/"})",
              nullptr},
          Case{R"({"cmd":"wm|window_create","args":{"label":"x","options":{"width":"wide"}}})",
               nullptr, nullptr},
          Case{R"({"cmd":"wm|window_create","args":{"label":"main"}})",
               R"({"ok":false,"error":"a window labelled main exists"})", nullptr},
          Case{R"({"cmd":"wm|window_exists","args":{"label":"main"}})",
               R"({"ok":true,"value":true})", nullptr},
          Case{R"({"cmd":"wm|window_exists","args":{"label":"other"}})",
               R"({"ok":true,"value":false})", nullptr},
          Case{R"({"cmd":"wm|window_hide","args":{"label":"main"}})", R"({"ok":true,"value":null})",
               "hide main"},
          Case{R"({"cmd":"wm|window_destroy","args":{"label":"gone"}})",
               R"({"ok":false,"error":"window not found: gone"})", nullptr},
          Case{R"({"cmd":"wm|window_watch_close","args":{"label":"main"}})",
               R"({"ok":true,"value":null})", "watch about main on"},
          Case{
              R"({"cmd":"wm|window_show","args":{}})",
              R"({"ok":false,"error":"invalid args `label` for command `wm|window_show`: command wm|window_show missing required key label"})",
              nullptr},
          Case{R"({"cmd":"wm|nothing","args":{"label":"main"}})",
               R"({"ok":false,"error":"command wm|nothing not found"})", nullptr},
      }) {
    SCOPED_TRACE(c.message);
    Fixture f;
    // The caller is "about" while several targets are "main", so swapping the two would show: the
    // watch case must read "watch about main on", owner first.
    std::string reply = f.call(c.message, "about");
    if (c.reply != nullptr) {
      EXPECT_EQ(reply, c.reply);
    } else {
      // With no full text to compare, the reply is printed on failure.
      EXPECT_TRUE(reply.starts_with(R"({"ok":false,"error":"Invalid window options)")) << reply;
    }
    if (c.call != nullptr) {
      // Compares the whole list, so a second, unwanted call fails the case too.
      EXPECT_EQ(f.ops.calls, std::vector<std::string>{c.call});
    } else {
      EXPECT_TRUE(f.ops.calls.empty());
    }
  }
}

TEST(Dispatcher, LocaleIsTextOrNull) {
  Fixture f;
  EXPECT_EQ(f.call(R"({"cmd":"wm|locale"})"), R"({"ok":true,"value":null})");
  // The dispatcher refers to this very object, so the change shows in the next call.
  f.ops.locale_value = "de-DE";
  EXPECT_EQ(f.call(R"({"cmd":"wm|locale"})"), R"({"ok":true,"value":"de-DE"})");
}

TEST(Bridge, ScriptsCarryTextsAsLiteralsOnly) {
  // The label holds a quote, a closing script tag and a line separator character. The quote and
  // the separator must come out as escapes, while the tag stays as it is.
  std::string bridge = bridge_script("a\"b</script>\u2028");
  EXPECT_NE(bridge.find(R"(label: "a\"b</script>\u2028")"), std::string::npos);
  // The placeholder must be gone from the finished script.
  EXPECT_EQ(bridge.find("__LABEL__"), std::string::npos);
  EXPECT_EQ(
      event_script("ping", Json::parse(R"({"z":"\");alert(1);//","a":"é"})")),
      R"(window.__WM_DISPATCH__ && window.__WM_DISPATCH__("ping", {"z":"\");alert(1);//","a":"\u00e9"});)");
}

TEST(WindowOptions, DefaultsAndFields) {
  auto config = window_config_from_json(
      "third_party_notices",
      Json::parse(R"({"url":"#/ThirdPartyNotices","title":"Third-party Notices","width":850,
                      "height":600,"resizable":false,"minimizable":false})"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->page, "#/ThirdPartyNotices");
  EXPECT_EQ(config->title, "Third-party Notices");
  EXPECT_EQ(config->size, (Size{850, 600}));
  EXPECT_FALSE(config->resizable);
  EXPECT_FALSE(config->minimizable);
  // Not among the options given, so it keeps its default; likewise no minimum size is set.
  EXPECT_TRUE(config->closable);
  EXPECT_FALSE(config->min_size);
  // A width of 0 is refused rather than replaced by a default.
  EXPECT_FALSE(window_config_from_json("x", Json::parse(R"({"width":0})")));
  // An empty label fails even with no options to object to.
  EXPECT_FALSE(window_config_from_json("", Json::object()));
}

}  // namespace
}  // namespace wm::shell
