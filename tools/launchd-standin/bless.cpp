/*
 * Installs a privileged helper out of the bundle of the program that asks for it, after a check in
 * both directions: the helper has to meet the requirement the bundle states, and the caller the
 * one the helper states. The caller is known by pid and start time, and its running executable
 * leads to the bundle. The helper's property lists come from sections of its ELF file, and its job
 * list is pointed at the install path. The two files are written only after both checks have
 * passed, so a refusal leaves the install folders untouched.
 */
#include "tools/launchd-standin/bless.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "common/unique_fd.h"
#include "platform/codesign/code_signing.h"
#include "platform/xpc/connection.h"
#include "tools/launchd-standin/job_plist.h"
#include "tools/launchd-standin/plist_xml.h"

namespace wm::launchd {
namespace {

using namespace xml;

// The value element of a key in a dictionary element.
xmlNode* value_for(xmlNode* dict, const std::string& key) {
  // Steps over key and value in pairs, so a value is not taken for a key. A null dictionary gives
  // null, which lets lookups be nested without a test in between.
  for (xmlNode* k = next_element(dict ? dict->children : nullptr); k != nullptr;) {
    xmlNode* v = next_element(k->next);
    if (v == nullptr) return nullptr;
    if (name_of(k) == "key" && text_of(k) == key) return v;
    k = next_element(v->next);
  }
  return nullptr;
}

Result<Doc> parse(const std::string& text) {
  Doc doc = read_plist(text);
  if (!doc) return fail("not a property list");
  return doc;
}

xmlNode* top_dict(xmlDoc* doc) {
  xmlNode* root = xmlDocGetRootElement(doc);
  return root ? next_element(root->children) : nullptr;
}

// pread() takes its offset from what has been gathered so far and leaves the descriptor's own
// position alone, so bless() can read the helper's descriptor repeatedly without a seek.
Result<std::string> read_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n < 0) return fail(os_error(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<void> write_atomically(const std::string& path, const std::string& data, mode_t mode) {
  // The temporary file lies in the target's folder because rename() replaces a file in one step
  // only within one file system.
  std::string temp = path + ".bless";
  unlink(temp.c_str());
  UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(os_error(errno).context("Cannot write " + temp));
  // open() applies the umask, so fchmod() sets the exact mode. The data is synced before the
  // rename, so that the final name is not given to content still waiting to reach the disk.
  if (write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
      fchown(fd.get(), 0, 0) != 0 || fchmod(fd.get(), mode) != 0 || fsync(fd.get()) != 0 ||
      rename(temp.c_str(), path.c_str()) != 0) {
    // unlink() may overwrite errno, so the cause is saved first.
    int e = errno;
    unlink(temp.c_str());
    return fail(os_error(e).context("Cannot install " + path));
  }
  return {};
}

// With count 3, /Apps/X.app/Contents/MacOS/x is cut to /Apps/X.app. A path with too few components
// ends as "/".
std::string remove_last_components(std::string path, int count) {
  for (int i = 0; i < count; ++i) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    path.resize(slash);
  }
  return path;
}

}  // namespace

Result<std::string> elf_section(int fd, const std::string& name) {
  auto data = read_fd(fd);
  if (!data) return fail(data.error());
  const std::string& d = *data;
  Elf64_Ehdr eh{};
  if (d.size() < sizeof eh) return fail("not an ELF file");
  std::memcpy(&eh, d.data(), sizeof eh);
  // The table offset is compared with the size before it is subtracted, so the subtraction cannot
  // wrap, and dividing avoids an overflowing product. With 1000 bytes and a table at 800, 200 / 64
  // leaves room for 3 headers, so a count of 4 is refused. A count of 0 fails too, as no name
  // index is below it.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum ||
      eh.e_shoff > d.size() || eh.e_shnum > (d.size() - eh.e_shoff) / sizeof(Elf64_Shdr)) {
    return fail("not a 64-bit ELF file");
  }
  auto section = [&](size_t i) {
    Elf64_Shdr sh{};
    // Copied rather than cast, since the file may place its table at an offset not aligned for the
    // struct.
    std::memcpy(&sh, d.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    return sh;
  };
  Elf64_Shdr names = section(eh.e_shstrndx);
  if (names.sh_offset > d.size() || names.sh_size > d.size() - names.sh_offset)
    return fail("bad section names");
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = section(i);
    if (sh.sh_name >= names.sh_size) continue;
    const char* n = d.data() + names.sh_offset + sh.sh_name;
    // A name without a zero byte before the end of the name table is skipped, because comparing it
    // would read beyond the table.
    if (strnlen(n, names.sh_size - sh.sh_name) == names.sh_size - sh.sh_name || name != n) continue;
    if (sh.sh_offset > d.size() || sh.sh_size > d.size() - sh.sh_offset)
      return fail("bad section " + name);
    return d.substr(sh.sh_offset, sh.sh_size);
  }
  return fail("no section " + name);
}

Result<std::string> bless(const std::string& label, pid_t caller, uint64_t caller_start_time,
                          const BlessPaths& paths) {
  // The label becomes a file name in the install folders.
  if (label.empty() || label.find('/') != std::string::npos ||
      label.find("..") != std::string::npos) {
    return fail("not a job label: " + label);
  }
  codesign::CodeSigningUtils signing(paths.anchor_pem);
  // The caller, by its running executable, still the process that connected.
  std::string exe = "/proc/" + std::to_string(caller) + "/exe";
  UniqueFd caller_fd(open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  char link[PATH_MAX];
  ssize_t n = readlink(exe.c_str(), link, sizeof link - 1);
  // A pid can be reused, so the start time must still be the one recorded at connect. readlink()
  // adds no terminator, hence the length n when the path is built.
  if (!caller_fd || n <= 0 || xpc::process_start_time(caller) != caller_start_time)
    return fail("cannot read the caller's executable");
  codesign::StaticCode caller_code{std::move(caller_fd), std::string(link, static_cast<size_t>(n))};
  const std::string bundle = remove_last_components(caller_code.path, 3);

  std::ifstream info_in(bundle + "/Contents/Info.plist", std::ios::binary);
  std::stringstream info_text;
  info_text << info_in.rdbuf();
  auto info = parse(info_text.str());
  if (!info) return fail("the caller's bundle has no Info.plist");
  xmlNode* privileged = value_for(top_dict(info->get()), "SMPrivilegedExecutables");
  xmlNode* helper_requirement = value_for(privileged, label);
  if (helper_requirement == nullptr || name_of(helper_requirement) != "string") {
    return fail("the bundle names no privileged executable " + label);
  }
  auto helper_req = codesign::CodeSigningUtils::createSecCodeRequirementRefFromString(
      text_of(helper_requirement));
  auto helper = codesign::open_static_code(bundle + "/Contents/Library/LaunchServices/" + label);
  if (!helper_req || !helper) return fail("no helper " + label + " in the caller's bundle");
  if (auto ok = signing.check(*helper, *helper_req); !ok) {
    return fail(ok.error().context("the helper does not meet the bundle's requirement"));
  }
  auto embedded_info = elf_section(helper->fd.get(), ".info_plist");
  auto embedded_job = elf_section(helper->fd.get(), ".launchd_plist");
  if (!embedded_info || !embedded_job) return fail("the helper holds no property lists");
  // The job list with the installed program put in.
  const std::string installed = paths.install_dir + "/" + label;
  std::string job = *embedded_job;
  auto key = job.find("<key>ProgramArguments</key>");
  auto open_tag = job.find("<array>", key), close_tag = job.find("</array>", key);
  if (key == std::string::npos || open_tag == std::string::npos || close_tag == std::string::npos)
    return fail("the helper's job list has no ProgramArguments");
  // The array is replaced before parsing because parse_job() refuses a program path that is not
  // absolute. The same edited text is what gets installed.
  job = job.substr(0, open_tag) + "<array>\n\t\t<string>" + installed + "</string>\n\t" +
        job.substr(close_tag);
  auto own = parse_job(job);
  if (!own || own->label != label) return fail("the helper's own label is not " + label);

  auto helper_info = parse(*embedded_info);
  if (!helper_info) return fail("the helper's Info.plist is not a property list");
  xmlNode* clients = value_for(top_dict(helper_info->get()), "SMAuthorizedClients");
  // Only the first entry counts. A missing or empty list leaves this null and ends in the refusal
  // below.
  xmlNode* client = next_element(clients ? clients->children : nullptr);
  auto client_req =
      client ? codesign::CodeSigningUtils::createSecCodeRequirementRefFromString(text_of(client))
             : std::nullopt;
  if (!client_req) return fail("the helper names no authorized client");
  if (auto ok = signing.check(caller_code, *client_req); !ok) {
    return fail(ok.error().context("the caller is not the helper's authorized client"));
  }
  // Compared once more because the checks above take time, in which the caller may have ended and
  // its pid gone to another process.
  if (xpc::process_start_time(caller) != caller_start_time)
    return fail("the caller's process changed");

  // Read through the descriptor, not the path, so another file moved to that path in the meantime
  // is not the one copied.
  auto binary = read_fd(helper->fd.get());
  if (!binary) return fail(binary.error());
  // The results are ignored because the folders usually exist; if one cannot be made, the write
  // below fails and reports it.
  mkdir(paths.install_dir.c_str(), 0755);
  mkdir(paths.jobs_dir.c_str(), 0755);
  const std::string plist = paths.jobs_dir + "/" + label + ".plist";
  // The program goes in before the job list that names it, so a new list does not point at a
  // program still to be written.
  if (auto ok = write_atomically(installed, *binary, 0544); !ok) return fail(ok.error());
  if (auto ok = write_atomically(plist, job, 0644); !ok) return fail(ok.error());
  return plist;
}

}  // namespace wm::launchd
