/*
 * Checks the log, the translation lookup, the askpass files, the script check and the whole
 * removal run against real files in a temporary folder. FakeHost stands in for the application: it
 * records dialogs and exit calls, and a test answers the dialogs itself. For the removal run, sudo
 * and the password dialog are replaced by shell scripts that write what they receive into files,
 * which the tests read back. The fixtures build on each other: the first starts the log, the
 * second adds the host, the settings and the environment. Tests that need files owned by root skip
 * themselves for other users.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/testing/temp_folder.h"
#include "uninstaller/app.h"
#include "uninstaller/log.h"
#include "uninstaller/removal.h"
#include "uninstaller/translation.h"

namespace wm::uninstaller {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using test_support::lines_of;
using test_support::read_file;

// Creates missing parent folders and truncates an existing file, so a test can also rewrite a
// script in place. The mode is set afterwards and outright, because the mode of a newly created
// file depends on the umask of whoever runs the tests.
void write(const fs::path& file, std::string_view text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  fs::permissions(file, mode);
}

// A private folder for one test, and the log started in it.
class Uninstaller : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(start_log(dir_ / "logs")); }
  // The log is stopped here, while its folder still exists: temp_ is destroyed with the fixture,
  // after TearDown.
  void TearDown() override { stop_log(); }
  std::string log() const { return read_file(dir_ / "logs" / std::string(kLogFileName)); }

  // Has to stay above dir_, whose initializer reads it: members are initialized in the order of
  // their declaration.
  test_support::TempFolder temp_{"uninstaller-test"};
  fs::path dir_ = temp_.path();
};

// A host over a resource folder; dialogs are kept for the test to answer.
class FakeHost : public Host {
 public:
  struct Shown {
    shell::MessageDialog dialog;
    std::function<void(shell::DialogAnswer)> on_answer;
  };

  // An unset folder plays a host that cannot find its resources. The "no bundle" text lets tests
  // see that the cause is carried into the caller's message.
  Result<fs::path> resource_folder() const override {
    if (!folder) return fail("no bundle");
    return *folder;
  }
  std::optional<std::string> locale() const override { return locale_value; }
  // Returns at once without an answer. Nothing that depends on the answer happens until the test
  // calls the stored on_answer, which it may do several times to try different buttons.
  void message_dialog(shell::MessageDialog dialog,
                      std::function<void(shell::DialogAnswer)> on_answer) const override {
    dialogs.push_back({std::move(dialog), std::move(on_answer)});
  }
  // Only counts, so the test process lives on and later steps can still be checked.
  void exit() const override { ++exits; }

  std::optional<fs::path> folder;
  std::optional<std::string> locale_value;
  // Mutable because the Host methods are const, while the fake has to record their calls.
  mutable std::vector<Shown> dialogs;
  mutable int exits = 0;
};

constexpr const char* kEnglish = R"({"UI":{},"Tray":{},"Uninstaller":{
  "TITLE":"Uninstall","DESCRIPTION":"Remove it?","CONFIRM_UNINSTALL":"Uninstall",
  "CANCEL_UNINSTALL":"Keep","SUCCESS_TITLE":"Removed","SUCCESS_MESSAGE":"It is gone."}})";

TEST_F(Uninstaller, LogLinesAreInUtcWithCapitalLevelsAndTargets) {
  // A zone far from UTC: the time stamps must not follow it.
  ::setenv("TZ", "Pacific/Kiritimati", 1);
  ::tzset();
  log_line(Level::kInfo, kAppTarget, "Application is closing.");
  // The braces and the %s must come out unchanged, which shows that the text is not used as a
  // format string.
  log_line(Level::kError, kLocalizationTarget, "[ERROR] x {} %s");
  log_line(Level::kWarn, kAppTarget, "w");
  log_line(Level::kDebug, kAppTarget, "d");
  log_line(Level::kTrace, kAppTarget, "t");
  // The zone is reset right after this and before the first assertion: a failed ASSERT returns
  // from the test and would leave TZ changed for the tests that follow.
  std::time_t now = std::time(nullptr);
  ::unsetenv("TZ");
  ::tzset();

  auto lines = lines_of(log());
  // Fatal on purpose, as the loop below uses the line number as an index into the five expected
  // pairs.
  ASSERT_EQ(lines.size(), 5u) << log();
  // The groups are date, time, level, target and text; only level and target are compared in the
  // loop.
  std::regex format(
      R"(^\[(\d{4}-\d\d-\d\d)\]\[(\d\d:\d\d:\d\d)\]\[([A-Z]+)\]\[([a-z:_]+)\] (.*)$)");
  const std::pair<const char*, const char*> expected[] = {
      {"INFO", "app"},
      {"ERROR", "app::utils::localization_utils"},
      {"WARN", "app"},
      {"DEBUG", "app"},
      {"TRACE", "app"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, format)) << lines[i];
    EXPECT_EQ(m[3], expected[i].first);
    EXPECT_EQ(m[4], expected[i].second);
  }
  EXPECT_THAT(lines[0], testing::EndsWith("[INFO][app] Application is closing."));
  EXPECT_THAT(lines[1], testing::EndsWith("] [ERROR] x {} %s"));

  std::tm stamp{};
  // In "[2026-03-04][05:06:07]" the ten date characters start at index 1, the two brackets between
  // are 11 and 12, and the eight time characters start at 13. Joined with a space they give
  // "2026-03-04 05:06:07".
  std::istringstream(lines[0].substr(1, 10) + " " + lines[0].substr(13, 8)) >>
      std::get_time(&stamp, "%Y-%m-%d %H:%M:%S");
  // timegm reads the fields as UTC whatever the local zone is. Kiritimati is 14 hours ahead, so a
  // stamp in local time would be 50400 seconds off, far outside the 5 seconds allowed for a slow
  // run.
  EXPECT_LE(std::abs(std::difftime(::timegm(&stamp), now)), 5.0) << lines[0];
}

TEST(LogLineFormat, PaddedUtcFieldsAndTheTextAsItIs) {
  using namespace std::chrono;
  // 2026-03-04 05:06:07.999 UTC: every field padded, the fraction dropped.
  const auto time = sys_days{year{2026} / 3 / 4} + hours(5) + minutes(6) + milliseconds(7999);
  // One newline is added and the text is otherwise untouched: an inner line break is not escaped,
  // so that entry takes two lines in the file, and an empty text still leaves the space after the
  // target.
  const struct {
    Level level;
    std::string_view target;
    std::string_view text;
    std::string_view line;
  } cases[] = {
      {Level::kTrace, kAppTarget, "t", "[2026-03-04][05:06:07][TRACE][app] t\n"},
      {Level::kWarn, kLocalizationTarget, "{} %s",
       "[2026-03-04][05:06:07][WARN][app::utils::localization_utils] {} %s\n"},
      {Level::kError, kAppTarget, "two\nlines", "[2026-03-04][05:06:07][ERROR][app] two\nlines\n"},
      {Level::kInfo, kAppTarget, "", "[2026-03-04][05:06:07][INFO][app] \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(time, c.level, c.target, c.text), c.line);
  }
}

TEST_F(Uninstaller, AFileOverTheLimitIsDeletedAtStartOneAtItKeptAndAppended) {
  // The two sizes sit on either side of the limit: one byte more is deleted, exactly the limit is
  // kept.
  for (std::uintmax_t size : {kMaxLogSize + 1, kMaxLogSize}) {
    // SetUp or the previous round has left a log running. It is stopped first, and the big file is
    // written before start_log, because the size is judged at the start.
    stop_log();
    fs::path folder = dir_ / ("size" + std::to_string(size));
    write(folder / std::string(kLogFileName), std::string(size, 'x'));
    ASSERT_TRUE(start_log(folder));
    log_line(Level::kInfo, kAppTarget, "next");
    std::string text = read_file(folder / std::string(kLogFileName));
    bool kept = size <= kMaxLogSize;
    EXPECT_EQ(text.starts_with(std::string(size, 'x')), kept) << size;
    EXPECT_THAT(text, testing::EndsWith("[INFO][app] next\n"));
    // A kept file grows by the new line and ends up larger than before; a deleted one starts again
    // and holds just that short line.
    EXPECT_EQ(text.size() > size, kept) << size;
  }
}

TEST(LogFolder, UnderTheHomeOrRelative) {
  EXPECT_EQ(log_folder("/home/a"),
            "/home/a/Library/Logs/Wendmere Client/com.zarn.wendmereclient-uninstaller");
  // Without a home the same path comes back relative, so it depends on the current folder.
  EXPECT_EQ(log_folder(std::nullopt),
            "Library/Logs/Wendmere Client/com.zarn.wendmereclient-uninstaller");
}

TEST_F(Uninstaller, TranslationsFollowTheSystemLocale) {
  auto host = std::make_shared<FakeHost>();
  host->folder = dir_ / "app";
  write(*host->folder / "resources/locales/en.json", kEnglish);
  write(*host->folder / "resources/locales/de.json",
        R"({"Uninstaller":{"TITLE":"Deinstallieren"}})");
  // The whole tag decides: "de-DE" picks the German file, while "de" and "de-DE-u-x" fall back to
  // English, as do a locale without a file of its own here and no locale at all.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"de-DE", "Deinstallieren"}, {"de", "Uninstall"},         {"de-DE-u-x", "Uninstall"},
      {"es-ES", "Uninstall"},      {std::nullopt, "Uninstall"}, {"en-US", "Uninstall"},
  };
  for (const auto& [locale, text] : cases) {
    host->locale_value = locale;
    EXPECT_EQ(get_translation(*host, "TITLE"), text) << locale.value_or("(none)");
  }
  // Falling back to English is not a failure and must not be logged.
  EXPECT_EQ(log(), "");
}

TEST_F(Uninstaller, EveryFailedLookupGivesErrorAndOneLogLine) {
  auto host = std::make_shared<FakeHost>();
  host->folder = dir_ / "app";
  // TITLE exists here, but in another group. The lookup must not find it, and the missing
  // "Uninstaller" group counts as a failure to load, not as a missing key.
  write(*host->folder / "resources/locales/en.json", R"({"UI":{},"Tray":{"TITLE":"x"}})");
  write(*host->folder / "resources/locales/fr.json", R"({"Uninstaller":{"TITLE":"Titre"}})");
  struct Case {
    std::optional<std::string> locale;
    bool folder;
    const char* key;
    const char* line;
  };
  // The case without a folder has to stay last: it resets host->folder, and nothing in the loop
  // sets it again.
  const Case cases[] = {
      {"en-US", true, "TITLE", "[ERROR] Failed to load translations: "},
      {"en-US", true, "DESCRIPTION", "[ERROR] Failed to load translations: "},
      {"ja-JP", true, "TITLE", "[ERROR] Failed to load translations: "},  // no ja.json
      {"fr-FR", true, "DESCRIPTION", "[ERROR] Missing translation for key: DESCRIPTION"},
      {"fr-FR", false, "TITLE", "[ERROR] Failed to resolve locale resource directory: no bundle"},
  };
  size_t count = 0;
  for (const auto& c : cases) {
    host->locale_value = c.locale;
    if (!c.folder) host->folder.reset();
    EXPECT_EQ(get_translation(*host, c.key), "ERROR") << c.key;
    auto lines = lines_of(log());
    // The log is not cleared between the cases, so the count must rise by exactly one for each
    // lookup.
    ASSERT_EQ(lines.size(), ++count) << log();
    EXPECT_THAT(lines.back(),
                HasSubstr("[ERROR][app::utils::localization_utils] " + std::string(c.line)));
  }
  // A failure is not remembered: with the folder back, the same host gives the text again.
  host->folder = dir_ / "app";
  host->locale_value = "fr-FR";
  EXPECT_EQ(get_translation(*host, "TITLE"), "Titre");
}

TEST(AskpassScript, QuotesEachPathAsOneShellWord) {
  // Nothing is special to sh inside single quotes except the single quote itself. So it's becomes
  // 'it'\''s': the quoting is closed, an escaped quote is added, and the quoting is opened again.
  // An empty text must give '' or the word would vanish from the command.
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {R"(a"b\c $HOME `x`)", R"('a"b\c $HOME `x`')"},
      {"", "''"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(sh_quote(text), quoted) << text;
}

TEST_F(Uninstaller, AskpassScriptRunsTheProgramWithTheDataFileWhateverThePathsHold) {
  // The name holds both kinds of quotes, a backslash, a space and a command substitution. Any
  // shell that expanded it would create a file called pwned.
  fs::path folder = dir_ / R"(we"ird\ fol'der $(touch pwned))";
  fs::path record = dir_ / "argv";
  fs::path program = folder / "prog 'x'";
  // Records its own path and then each argument on a line of its own. printf '%s\n' is used
  // because echo in some shells would turn the backslash and n in the data file's name into a line
  // break.
  write(program, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"$REC\"\n",
        fs::perms(0755));
  fs::path data = folder / R"(data "1" \n 'x'.json)";
  fs::path wrapper = folder / "askpass.sh";
  std::string text = askpass_script(program, data);
  // One line break ends the #! line and one ends the exec line. More would mean that a path had
  // broken out of its line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_TRUE(text.starts_with("#!/bin/sh\nexec '"));
  write(wrapper, text, fs::perms(0755));
  // The command first changes into dir_, so that a substitution run on the way would leave pwned
  // where the last check looks for it.
  std::string command =
      "cd '" + dir_.native() + "' && REC='" + record.native() + "' " + sh_quote(wrapper.native());
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(lines_of(read_file(record)),
            (std::vector<std::string>{program.native(), "--askpass", data.native()}));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(Uninstaller, AskpassDataRoundTripsAsData) {
  // The icon path holds a quote and a backslash, and the message holds line breaks: all of these
  // need escaping in JSON and must come back unchanged.
  AskpassData data{R"(/Apps/a"b\c'd/icon.icns)", "T", "line\n\nnext"};
  write(dir_ / "d.json", askpass_data_json(data));
  auto back = read_askpass_data(dir_ / "d.json");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->icon, data.icon);
  EXPECT_EQ(back->message, data.message);
  // The title is a number here. A field of the wrong type makes the read fail instead of being
  // converted.
  write(dir_ / "bad.json", R"({"icon":"x","title":1,"message":""})");
  EXPECT_FALSE(read_askpass_data(dir_ / "bad.json"));
  EXPECT_FALSE(read_askpass_data(dir_ / "missing.json"));
}

TEST(AskpassFolder, RuntimeFolderElseTemporaryFolder) {
  using Env = std::map<std::string, std::string>;
  // A relative or empty XDG_RUNTIME_DIR is passed over like an unset one, and /tmp is used once
  // TMPDIR is unset too.
  const std::pair<Env, const char*> cases[] = {
      {{{"XDG_RUNTIME_DIR", "/run/user/5"}, {"TMPDIR", "/var/tmp"}}, "/run/user/5"},
      {{{"XDG_RUNTIME_DIR", "relative"}, {"TMPDIR", "/var/tmp"}}, "/var/tmp"},
      {{{"XDG_RUNTIME_DIR", ""}}, "/tmp"},
      {{}, "/tmp"},
  };
  for (const auto& [env, folder] : cases) {
    // Behaves like getenv: null for an unset name, but a pointer to an empty text for a name set
    // to nothing. The pointer stays valid because the map outlives the call.
    auto got = askpass_base_folder([&vars = env](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, folder);
  }
}

TEST_F(Uninstaller, OnlyAScriptThatOnlyRootCanChangeIsRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the fixtures";
  fs::path safe = dir_ / "safe";
  fs::create_directories(safe);
  // The folders above the script are judged too, so their modes are set outright and do not depend
  // on the umask.
  fs::permissions(dir_, fs::perms(0755));
  fs::permissions(safe, fs::perms(0755));
  write(safe / "ok.sh", "#!/bin/sh\n", fs::perms(0755));
  write(safe / "group-writable.sh", "#!/bin/sh\n", fs::perms(0775));
  write(safe / "user.sh", "#!/bin/sh\n", fs::perms(0755));
  ASSERT_EQ(::chown((safe / "user.sh").c_str(), 65534, 65534), 0);
  fs::path open = dir_ / "open";
  // The file itself is in order, owned by root with mode 0755; only the folder's mode, opened up
  // on the next line, makes it unacceptable. The user-folder case below does the same with the
  // folder's owner.
  write(open / "ok.sh", "#!/bin/sh\n", fs::perms(0755));
  fs::permissions(open, fs::perms(0777));
  fs::path sticky = dir_ / "sticky";
  write(sticky / "ok.sh", "#!/bin/sh\n", fs::perms(0755));
  fs::permissions(sticky, fs::perms(01777));
  fs::path user_folder = dir_ / "user-folder";
  write(user_folder / "ok.sh", "#!/bin/sh\n", fs::perms(0755));
  ASSERT_EQ(::chown(user_folder.c_str(), 65534, 65534), 0);
  fs::create_directory_symlink(safe, open / "link");

  // No text means the script must be accepted; otherwise the text must occur in the error.
  const std::pair<fs::path, std::optional<std::string>> cases[] = {
      {safe / "ok.sh", std::nullopt},
      {sticky / "ok.sh", std::nullopt},
      {open / "link" / "ok.sh", std::nullopt},  // runs the real path, which only root can change
      {safe / "group-writable.sh", "is writable by others than root"},
      {safe / "user.sh", "is not owned by root"},
      {open / "ok.sh", "folder " + open.native() + " is writable by others than root"},
      {user_folder / "ok.sh", "is not owned by root"},
      {safe / "missing.sh", "No such file or directory"},
      {safe, "is not a regular file"},
  };
  for (const auto& [script, error] : cases) {
    auto checked = checked_script(script);
    if (!error) {
      ASSERT_TRUE(checked) << script << ": " << checked.error().message();
      // The caller gets the path with links resolved, so what is run is the path that was checked
      // and not a link that could be pointed elsewhere.
      EXPECT_EQ(*checked, fs::canonical(script));
    } else {
      ASSERT_FALSE(checked) << script;
      EXPECT_THAT(checked.error().message(), HasSubstr(*error)) << script;
    }
  }
}

// The removal run against stand-ins for sudo and the password dialog, as root owns the files.
class Removal : public Uninstaller {
 protected:
  void SetUp() override {
    Uninstaller::SetUp();
    // Comes after the base SetUp. GoogleTest still calls TearDown after a skip, and that stops the
    // log started there.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the removal script";
    fs::permissions(dir_, fs::perms(0755));
    // Quotes, a backslash and spaces in the folder name send awkward paths through the JSON data
    // and the sudo call in each removal test.
    host_->folder = dir_ / R"(App "x" \ it's)";
    write(*host_->folder / "resources/locales/en.json", kEnglish);
    // Writes to the error output even when it succeeds, so a test passes only if the exit status
    // decides and not the presence of error text. SCRIPT_STATUS sets that status, 0 if unset.
    write(*host_->folder / std::string(kRemovalScript),
          "#!/bin/sh\necho removing\necho 'script says no' >&2\nexit \"${SCRIPT_STATUS:-0}\"\n",
          fs::perms(0755));
    // Folders made by write() get a mode that depends on the umask. A group-writable one would
    // make the script check refuse the run.
    fs::permissions(*host_->folder, fs::perms(0755));
    fs::permissions(*host_->folder / "resources", fs::perms(0755));
    // sudo: checks its arguments, asks the password helper, runs the script.
    settings_.sudo = dir_ / "sudo";
    // Records seven lines: its three arguments, the askpass path, mode and owner of the askpass
    // file and of its folder, and the password. The third argument, after -k and -A, is the
    // script. It is started with exec, so its output and exit status become those of sudo.
    write(settings_.sudo,
          "#!/bin/sh\nR=" + sh_quote((dir_ / "sudo.rec").native()) +
              "\n"
              "printf '%s\\n' \"$@\" > \"$R\"\n"
              "printf '%s\\n' \"$SUDO_ASKPASS\" >> \"$R\"\n"
              "stat -c '%a %U' \"$SUDO_ASKPASS\" \"$(dirname \"$SUDO_ASKPASS\")\" >> \"$R\"\n"
              "pw=$(\"$SUDO_ASKPASS\") || { echo 'sudo: no password was provided' >&2; exit 1; }\n"
              "printf '%s\\n' \"$pw\" >> \"$R\"\n"
              "[ \"$pw\" = secret ] || { echo 'sudo: 1 incorrect password attempt' >&2; exit 1; }\n"
              "exec \"$3\"\n",
          fs::perms(0755));
    settings_.askpass_program = dir_ / "dialog";
    // The data file is the second argument, after --askpass. It is copied out because the original
    // goes away with the private folder. With CANCEL set no password is printed. The message then
    // reaches sudo's error output directly, since $(...) catches standard output only.
    write(settings_.askpass_program,
          "#!/bin/sh\ncp \"$2\" " + sh_quote((dir_ / "dialog.json").native()) +
              "\n[ -n \"$CANCEL\" ] && { echo 'User canceled.' >&2; exit 1; }\necho secret\n",
          fs::perms(0755));
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
    fs::create_directory(dir_ / "runtime");
  }
  // Runs after failed assertions too, so the variables a test has set do not reach the next one.
  void TearDown() override {
    // The kept answers hold the host: let both go.
    host_->dialogs.clear();
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("SCRIPT_STATUS");
    ::unsetenv("CANCEL");
    Uninstaller::TearDown();
  }

  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  RemovalSettings settings_;
};

TEST_F(Removal, RunsTheScriptThroughSudoWithAPrivateAskpassThenShowsSuccess) {
  auto removed = uninstall_application(host_, settings_);
  ASSERT_TRUE(removed) << removed.error().message();

  auto sudo = lines_of(read_file(dir_ / "sudo.rec"));
  ASSERT_EQ(sudo.size(), 7u) << read_file(dir_ / "sudo.rec");
  EXPECT_EQ(sudo[0], "-k");
  EXPECT_EQ(sudo[1], "-A");
  EXPECT_EQ(sudo[2], fs::canonical(*host_->folder / std::string(kRemovalScript)).native());
  fs::path askpass = sudo[3];
  EXPECT_EQ(askpass.filename(), "askpass.sh");
  EXPECT_EQ(askpass.parent_path().parent_path(), dir_ / "runtime");
  EXPECT_THAT(sudo[4], testing::MatchesRegex("7[0-7][0-7] root"));  // made executable
  EXPECT_EQ(sudo[5], "700 root");
  EXPECT_EQ(sudo[6], "secret");
  // The folder goes with everything in it.
  EXPECT_FALSE(fs::exists(askpass.parent_path()));

  auto shown = read_askpass_data(dir_ / "dialog.json");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->icon, (*host_->folder / "icon.icns").native());
  EXPECT_EQ(shown->title, "Wendmere Client Uninstaller");
  EXPECT_THAT(shown->message, HasSubstr("Wendmere Client.\n\nEnter your password"));

  ASSERT_EQ(host_->dialogs.size(), 1u);
  EXPECT_EQ(host_->dialogs[0].dialog.title, "Removed");
  EXPECT_EQ(host_->dialogs[0].dialog.message, "It is gone.");
  EXPECT_EQ(host_->dialogs[0].dialog.ok_label, "OK");
  EXPECT_FALSE(host_->dialogs[0].dialog.cancel_label);
  // Success alone does not end the program; the exit comes with the answer to the dialog.
  EXPECT_EQ(host_->exits, 0);
  host_->dialogs[0].on_answer({});  // closed: the same as OK
  EXPECT_EQ(host_->exits, 1);
  auto lines = lines_of(log());
  ASSERT_EQ(lines.size(), 2u) << log();
  EXPECT_THAT(lines[0], testing::EndsWith("[INFO][app] Uninstallation completed successfully."));
  EXPECT_THAT(lines[1], testing::EndsWith("[INFO][app] Application is closing."));
}

// A background child that keeps the script's output open must not hold the uninstaller: the
// script's end decides, and what it wrote before is still read.
TEST_F(Removal, AChildLeftHoldingTheOutputDoesNotHoldTheRun) {
  // The child outlives the script, so both runs have to wait this time out; 200 ms instead of the
  // default 1000 keeps the test short.
  settings_.output_after_exit = std::chrono::milliseconds(200);
  fs::path pid_file = dir_ / "child.pid";
  for (const char* status : {"0", "1"}) {
    SCOPED_TRACE(status);
    // Drops the dialog of the first round, so that the count below is that of this run alone.
    host_->dialogs.clear();
    write(*host_->folder / std::string(kRemovalScript),
          "#!/bin/sh\nsleep 600 &\necho $! > " + sh_quote(pid_file.native()) +
              "\necho 'script says no' >&2\nexit " + status + "\n",
          fs::perms(0755));
    auto removed = uninstall_application(host_, settings_);
    // The child is looked up and killed before the result is checked. A failed assertion there
    // would otherwise leave a sleep of 600 seconds behind.
    std::ifstream pid_in(pid_file);
    pid_t child = 0;
    ASSERT_TRUE(pid_in >> child);
    // Signal 0 sends nothing and only tests that the process exists, which proves that the run
    // returned while the child was alive.
    EXPECT_EQ(::kill(child, 0), 0);  // still holding the pipes
    ::kill(child, SIGKILL);
    if (std::string(status) == "0") {
      ASSERT_TRUE(removed) << removed.error().message();
      EXPECT_EQ(host_->dialogs.size(), 1u);
    } else {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().message(), "Uninstallation script failed: script says no\n");
    }
  }
}

TEST_F(Removal, FailuresGiveTheirStepsPrefixAndLeaveNoAskpass) {
  fs::path planted_target = dir_ / "precious";
  write(planted_target, "keep");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error;
  };
  const Case cases[] = {
      {"script exits 1", [] { ::setenv("SCRIPT_STATUS", "1", 1); },
       "Uninstallation script failed: script says no\n"},
      {"password dialog cancelled", [] { ::setenv("CANCEL", "1", 1); },
       // sudo passes on what its password helper says.
       "Uninstallation script failed: User canceled.\nsudo: no password was provided\n"},
      {"no resource folder", [this] { host_->folder.reset(); },
       "Failed to locate resource directory: no bundle"},
      {"no runtime folder", [] { ::setenv("XDG_RUNTIME_DIR", "/nonexistent/run", 1); },
       "Failed to create askpass script: /nonexistent/run: No such file or directory"},
      {"no chmod", [this] { settings_.chmod = dir_ / "no-chmod"; },
       "Failed to make askpass script executable: "},
      {"no sudo", [this] { settings_.sudo = dir_ / "no-sudo"; }, "Failed to execute script: "},
      {"user-writable script",
       [this] { fs::permissions(*host_->folder / std::string(kRemovalScript), fs::perms(0777)); },
       "Failed to execute script: "},
  };
  for (const auto& c : cases) {
    // The cases change the host, the settings, the environment or the script's mode. Both objects
    // are copied so that each case starts from the same state.
    auto saved_host = *host_;
    auto saved_settings = settings_;
    c.arrange();
    // A link planted where a fixed askpass path would be is never written through.
    fs::remove(dir_ / "runtime/askpass.sh");
    fs::create_symlink(planted_target, dir_ / "runtime/askpass.sh");
    auto removed = uninstall_application(host_, settings_);
    ASSERT_FALSE(removed) << c.name;
    // Only the beginning is compared, because some of the messages go on with the cause of the
    // failure.
    EXPECT_THAT(removed.error().message(), testing::StartsWith(c.error)) << c.name;
    EXPECT_TRUE(host_->dialogs.empty()) << c.name;
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(dir_ / "runtime")) left.push_back(entry);
    // The planted link must be the one entry left, which shows that a failed run removes its
    // private folder as well.
    EXPECT_EQ(left, std::vector<fs::path>{dir_ / "runtime/askpass.sh"}) << c.name;
    EXPECT_EQ(read_file(planted_target), "keep");
    ::unsetenv("SCRIPT_STATUS");
    ::unsetenv("CANCEL");
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
    // Uses the saved folder because host_->folder is empty after the "no resource folder" case and
    // must not be dereferenced then.
    fs::permissions(*saved_host.folder / std::string(kRemovalScript), fs::perms(0755));
    host_->folder = saved_host.folder;
    settings_ = saved_settings;
  }
}

TEST_F(Removal, ConfirmationCancelEndsWithoutRunningAnythingConfirmRunsTheRemoval) {
  ::setenv("SCRIPT_STATUS", "1", 1);
  // SCRIPT_STATUS is 1, so the confirmed removal fails and adds no success dialog. That matters
  // below: a new entry could move the dialogs vector while one of its functions is running, and
  // would leave `asked` dangling.
  trigger_uninstall(host_, settings_);
  ASSERT_EQ(host_->dialogs.size(), 1u);
  const auto& asked = host_->dialogs[0].dialog;
  EXPECT_EQ(asked.title, "Uninstall");
  EXPECT_EQ(asked.message, "Remove it?");
  EXPECT_EQ(asked.ok_label, "Uninstall");
  EXPECT_EQ(asked.cancel_label, "Keep");
  EXPECT_EQ(asked.kind, shell::DialogKind::kInfo);

  // Closing the dialog counts as cancelling. The same stored answer is called for both, which
  // gives two exits and two log lines each, four in all.
  for (auto button : {shell::DialogAnswer::Button::kCancel, shell::DialogAnswer::Button::kClosed}) {
    host_->dialogs[0].on_answer({button, ""});
  }
  EXPECT_EQ(host_->exits, 2);
  EXPECT_FALSE(fs::exists(dir_ / "sudo.rec"));
  auto lines = lines_of(log());
  ASSERT_EQ(lines.size(), 4u) << log();
  EXPECT_THAT(lines[0], testing::EndsWith("[INFO][app] User canceled uninstallation."));
  EXPECT_THAT(lines[1], testing::EndsWith("[INFO][app] Application is closing."));

  host_->dialogs[0].on_answer({shell::DialogAnswer::Button::kOk, "Uninstall"});
  EXPECT_TRUE(fs::exists(dir_ / "sudo.rec"));
  EXPECT_EQ(host_->exits, 3);
  lines = lines_of(log());
  // The error text ends with a line break of its own, which can add an empty line to the log. So
  // the count is a minimum, and the closing line is looked for at the end.
  ASSERT_GE(lines.size(), 6u) << log();
  EXPECT_THAT(lines[4], testing::EndsWith("[ERROR][app] [ERROR] Uninstallation failed: "
                                          "Uninstallation script failed: script says no"));
  EXPECT_THAT(lines.back(), testing::EndsWith("[INFO][app] Application is closing."));
}

TEST(AppConfig, OneTinyWindowAndAPageWithIndex) {
  static const shell::Asset kIndex{"/index.html", "text/html", {}, 0};
  auto config = app_config(shell::AssetTable(&kIndex, 1));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->id, "com.zarn.wendmereclient-uninstaller");
  EXPECT_EQ(config->version, "1.0.0");
  ASSERT_EQ(config->windows.size(), 1u);
  EXPECT_EQ(config->windows[0].label, "main");
  EXPECT_EQ(config->windows[0].size, (shell::Size{1, 1}));
  EXPECT_EQ(config->unknown_command, shell::UnknownCommand::kNoAnswer);
  // Without an index page there is nothing to show, so an empty table gives no configuration.
  EXPECT_FALSE(app_config({}));
}

}  // namespace
}  // namespace wm::uninstaller
