/*
 * Turns the XML of a launchd job property list into a Job, or into an error that says what is
 * wrong. One pass over the top dictionary takes the keys it knows when their value has the
 * expected type and skips the others; the label and the program path are tested only after the
 * pass, so the order of keys is free. Reading from a file is the same parse with the path added to
 * the error.
 */
#include "tools/launchd-standin/job_plist.h"

#include <fstream>
#include <memory>
#include <sstream>

#include "tools/launchd-standin/plist_xml.h"

namespace wm::launchd {
using namespace xml;

Result<Job> parse_job(const std::string& xml) {
  Doc doc = read_plist(xml);
  if (!doc) return fail("not a property list");
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || name_of(root) != "plist") return fail("not a property list");
  xmlNode* dict = next_element(root->children);
  if (dict == nullptr || name_of(dict) != "dict") return fail("property list holds no dictionary");
  Job job;
  for (xmlNode* key = next_element(dict->children); key != nullptr;) {
    xmlNode* value = next_element(key->next);
    if (name_of(key) != "key" || value == nullptr) return fail("malformed dictionary");
    std::string k = text_of(key);
    if (k == "Label" && name_of(value) == "string") {
      // A repeated Label replaces the earlier one.
      job.label = text_of(value);
    } else if (k == "Program" && name_of(value) == "string" && job.program_arguments.empty()) {
      job.program_arguments.push_back(text_of(value));
    } else if (k == "ProgramArguments" && name_of(value) == "array") {
      // ProgramArguments wins over Program in either order: it clears what Program put in, and
      // Program is ignored once arguments are there. Program /a followed by the array /b, c gives
      // /b, c.
      job.program_arguments.clear();
      for (xmlNode* s = next_element(value->children); s != nullptr; s = next_element(s->next)) {
        job.program_arguments.push_back(text_of(s));
      }
    } else if (k == "MachServices" && name_of(value) == "dict") {
      for (xmlNode* s = next_element(value->children); s != nullptr;) {
        xmlNode* v = next_element(s->next);
        if (v == nullptr) return fail("malformed MachServices");
        // A service set to false is left out; another value, such as true or a dictionary, counts
        // as a request for the service.
        if (name_of(v) != "false") job.mach_services.push_back(text_of(s));
        s = next_element(v->next);
      }
    } else if (k == "StandardOutPath" && name_of(value) == "string") {
      job.standard_out_path = text_of(value);
    } else if (k == "StandardErrorPath" && name_of(value) == "string") {
      job.standard_error_path = text_of(value);
    }
    key = next_element(value->next);
  }
  if (job.label.empty()) return fail("job has no Label");
  if (job.program_arguments.empty() || job.program_arguments[0].empty() ||
      job.program_arguments[0].front() != '/') {
    return fail("job has no absolute program path");
  }
  return job;
}

Result<Job> read_job_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("Cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  auto job = parse_job(s.str());
  // The parser's message is repeated in the context so that message() shows the cause along with
  // the path.
  if (!job) return fail(job.error().context(path + ": " + job.error().message()));
  return job;
}

}  // namespace wm::launchd
