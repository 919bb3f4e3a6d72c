#pragma once

namespace wm::shell {

// Loads WebKit on a thread of its own, for a program that makes a page at start: the load then
// runs beside the toolkit's own start-up instead of before the first page.
void load_webkit_in_background();

}  // namespace wm::shell
