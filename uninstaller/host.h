#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "window-shell/desktop.h"

namespace wm::uninstaller {

// What the uninstaller asks of the running application: the window shell in the program, a
// fake in the tests.
class Host {
 public:
  virtual ~Host() = default;
  virtual Result<std::filesystem::path> resource_folder() const = 0;
  // The system locale as a language tag ("de-DE"), if the system names one.
  virtual std::optional<std::string> locale() const = 0;
  // Shows a dialog without waiting; the answer is handled on a wait thread of its own.
  virtual void message_dialog(shell::MessageDialog dialog,
                              std::function<void(shell::DialogAnswer)> on_answer) const = 0;
  // Ends the program with exit status 0.
  virtual void exit() const = 0;
};

}  // namespace wm::uninstaller
