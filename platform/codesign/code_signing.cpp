/*
 * Signs executables with OpenSSL CMS and checks those signatures. sign hashes the executable and
 * its resources into a CodeDirectory text and stores that text, followed by a detached PEM
 * signature, beside the executable. check reads the file back, verifies the CMS against the trust
 * anchor, applies the parsed Requirement, and only then compares the hashes with the files. The
 * validate methods wrap check with logging and a bool result; the one for a running peer also
 * compares the process start time afterwards.
 */
#include "platform/codesign/code_signing.h"

#include <fcntl.h>
#include <unistd.h>

// clang-format off
// pem.h first: cms.h declares its PEM functions only with pem.h seen.
#include <openssl/pem.h>
#include <openssl/cms.h>
// clang-format on
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <memory>

#include "common/checked_open.h"
#include "common/openssl_util.h"
#include "platform/log/log_line.h"

namespace wm::codesign {
namespace {

using platform::plog;

using BioPtr = OpensslPtr<BIO, BIO_free_all>;
using CmsPtr = OpensslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;
using X509Ptr = OpensslPtr<X509, X509_free>;
using StorePtr = OpensslPtr<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = OpensslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using KeyPtr = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using ObjPtr = OpensslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
void free_x509_stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using X509StackPtr = OpensslPtr<STACK_OF(X509), free_x509_stack>;

// Marks where the code directory text ends and the PEM signature begins in a signature file.
constexpr std::string_view kCmsBegin = "-----BEGIN CMS-----";

// Reads from the descriptor's current position to the end, retrying when a signal interrupts the
// read.
Result<std::string> read_all_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A resource path must stay inside the executable's folder.
bool safe_relative(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  // The comparison is <= so that a trailing slash is caught: for "a/" the second pass starts at 2,
  // the size, and finds an empty part.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  // A code directory holds one resource per line, so a newline in a path would split its entry in
  // two.
  return path.find('\n') == std::string::npos;
}

// For "/tool" this gives an empty string, and callers add "/" themselves, so a resource "x" still
// becomes "/x". A bare file name gives the current folder.
std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Tokens of a requirement: words, quoted strings and "="; comments are dropped.
Result<std::vector<std::string>> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (text.substr(i, 2) == "/*") {
      size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return fail("unterminated comment");
      i = end + 2;
    } else if (c == '"') {
      // The opening quote stays as the token's first character, so a quoted "and" remains a value
      // and is not taken for the keyword. string_value strips it later; the closing quote is
      // dropped here.
      std::string s = "\"";
      ++i;
      while (i < text.size() && text[i] != '"') {
        // A backslash makes the next character literal, which undoes the escaping that
        // designated_requirement applies.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        s += text[i++];
      }
      if (i == text.size()) return fail("unterminated string");
      ++i;
      tokens.push_back(std::move(s));
    } else if (c == '=') {
      tokens.emplace_back("=");
      ++i;
    } else {
      size_t start = i;
      // A word also ends at "=", a quote or a comment, so leaf[subject.OU]="X" splits into three
      // tokens even without spaces.
      while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) &&
             text[i] != '=' && text[i] != '"' && text.substr(i, 2) != "/*") {
        ++i;
      }
      tokens.emplace_back(text.substr(start, i - start));
    }
  }
  return tokens;
}

// Turns a token into a clause's value. The empty token stands for a missing one and is refused, as
// are "=" and a bare "and". Unquoted values may hold only letters, digits, dots, hyphens and
// underscores; anything else needs quotes.
std::optional<std::string> string_value(const std::string& token) {
  if (token.empty() || token == "=" || token == "and") return std::nullopt;
  if (token.front() == '"') return token.substr(1);
  for (char c : token) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
      return std::nullopt;
  }
  return token;
}

bool has_extension(X509* cert, const std::string& oid) {
  // The flag 1 accepts dotted numbers only, not OpenSSL's names for objects. Only the extension's
  // presence is tested; its content is not read.
  ObjPtr obj(OBJ_txt2obj(oid.c_str(), 1));
  return obj && X509_get_ext_by_OBJ(cert, obj.get(), -1) >= 0;
}

std::optional<std::string> subject_ou(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  // Starting after -1 finds the first OU entry; further ones are not looked at.
  int index = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, -1);
  if (index < 0) return std::nullopt;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return std::nullopt;
  // Built with the explicit length because the converted text may contain NUL bytes. OpenSSL
  // allocated the buffer, so OPENSSL_free must release it.
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

// Each pass of the loop reads one clause and then expects the end or "and". Empty text fails, as
// does a trailing "and", because the next pass finds no clause to read.
Result<Requirement> parse_requirement(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return fail(tokens.error());
  Requirement req;
  const auto& t = *tokens;
  size_t i = 0;
  // Yields an empty string past the end, so the clauses can look ahead without checking bounds
  // themselves.
  auto at = [&](size_t k) -> std::string { return k < t.size() ? t[k] : std::string(); };
  for (;;) {
    if (at(i) == "identifier") {
      auto value = string_value(at(i + 1));
      // A second identifier clause is an error, since a Requirement holds just one.
      if (!value || req.identifier) return fail("bad identifier clause");
      req.identifier = *value;
      i += 2;
    } else if (at(i) == "anchor" && at(i + 1) == "apple" && at(i + 2) == "generic") {
      req.anchor_generic = true;
      i += 3;
    } else if (at(i) == "certificate") {
      // certificate <leaf|N>[field.OID] | certificate leaf[subject.OU] = "X"
      std::string spec = at(i + 1);
      size_t open = spec.find('[');
      if (open == std::string::npos || spec.back() != ']') return fail("bad certificate clause");
      std::string which = spec.substr(0, open);
      // For "1[field.1.2.3]" the bracket is at 1 and the size is 14, so the key is the 11
      // characters from 2: "field.1.2.3". The index part is "1".
      std::string key = spec.substr(open + 1, spec.size() - open - 2);
      int index = 0;
      if (which != "leaf") {
        // At most two digits are accepted, so std::stoi cannot overflow or throw and the index
        // stays within 0 to 99.
        if (which.empty() || which.size() > 2 ||
            which.find_first_not_of("0123456789") != std::string::npos) {
          return fail("bad certificate index");
        }
        index = std::stoi(which);
      }
      i += 2;
      if (key.rfind("field.", 0) == 0) {
        std::string oid = key.substr(6);
        // The OID is converted here only to reject a malformed one while parsing; has_extension
        // converts it again when checking.
        ObjPtr obj(OBJ_txt2obj(oid.c_str(), 1));
        if (!obj) return fail("bad extension OID");
        // A multimap lets several clauses ask for different extensions on the same certificate.
        req.extensions.emplace(index, oid);
      } else if (key == "subject.OU" && index == 0 && at(i) == "=") {
        auto value = string_value(at(i + 1));
        if (!value) return fail("bad subject clause");
        req.leaf_ou = *value;
        i += 2;
      } else {
        return fail("unsupported certificate clause");
      }
    } else {
      return fail("unsupported clause");
    }
    if (i == t.size()) return req;
    if (t[i] != "and") return fail("clauses must be joined by and");
    ++i;
  }
}

// These exact bytes are what sign puts under the signature. The map yields resources in path
// order, so the same content gives the same text whatever order the resources were listed in.
std::string CodeDirectory::text() const {
  std::string out = "identifier " + identifier + "\nsha256 " + sha256 + "\n";
  for (const auto& [path, digest] : resources) out += "resource " + digest + " " + path + "\n";
  return out;
}

// Accepts only the line forms that text() writes, each ended by a newline. A repeated identifier
// or sha256 line matches no branch and fails as a bad line, so a later line cannot override an
// earlier one.
Result<CodeDirectory> CodeDirectory::parse(std::string_view text) {
  CodeDirectory cd;
  bool have_id = false, have_hash = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return fail("unterminated code directory line");
    std::string line(text.substr(start, end - start));
    start = end + 1;
    if (line.rfind("identifier ", 0) == 0 && !have_id) {
      cd.identifier = line.substr(11);
      have_id = true;
    } else if (line.rfind("sha256 ", 0) == 0 && !have_hash) {
      cd.sha256 = line.substr(7);
      have_hash = true;
    } else if (line.rfind("resource ", 0) == 0 && line.size() > 9 + 64 + 1 && line[9 + 64] == ' ') {
      // The prefix takes 9 characters and the digest 64, so the space is at index 73 and the path
      // starts at 74. Requiring more than 74 characters guarantees a path of at least one.
      std::string path = line.substr(9 + 64 + 1);
      // A path that leaves the folder is refused here, before check opens it; emplace reports a
      // duplicate path, which is refused too.
      if (!safe_relative(path) || !cd.resources.emplace(path, line.substr(9, 64)).second) {
        return fail("bad resource line");
      }
    } else {
      return fail("bad code directory line");
    }
  }
  if (!have_id || !have_hash || cd.identifier.empty()) return fail("incomplete code directory");
  return cd;
}

// Hashes the whole file in chunks with pread, which starts at offset 0 and leaves the descriptor's
// own position alone, so the same descriptor can be hashed again. A digest is 64 lowercase hex
// digits; a read error gives an empty string instead.
std::string sha256_hex_of_fd(int fd) {
  OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  char buf[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0x3f gives 3 and then 15, written "3f".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The inputs are read and the signature is made before the output is opened, so a failure up to
// that point leaves an existing signature file as it was.
Result<void> sign(const std::string& executable, const std::string& identifier,
                  const std::vector<std::string>& resources, const SigningIdentity& identity) {
  auto code = open_static_code(executable);
  if (!code) return fail(code.error());
  CodeDirectory cd{identifier, sha256_hex_of_fd(code->fd.get()), {}};
  for (const auto& res : resources) {
    if (!safe_relative(res)) return fail("resource outside the executable's folder: " + res);
    auto r = open_static_code(folder_of(executable) + "/" + res);
    if (!r) return fail(r.error().context("Cannot open resource " + res));
    cd.resources[res] = sha256_hex_of_fd(r->fd.get());
  }
  auto load_cert = [](const std::string& path) -> X509Ptr {
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  };
  X509Ptr cert = load_cert(identity.cert_pem_path);
  BioPtr key_bio(BIO_new_file(identity.key_pem_path.c_str(), "r"));
  KeyPtr key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert || !key) return fail("Cannot read the signing certificate or key: " + openssl_error());
  X509StackPtr chain(sk_X509_new_null());
  for (const auto& path : identity.chain_pem_paths) {
    X509Ptr c = load_cert(path);
    if (!c) return fail("Cannot read chain certificate " + path);
    // release() hands the certificate to the stack, which frees it together with the others.
    sk_X509_push(chain.get(), c.release());
  }
  std::string text = cd.text();
  BioPtr data(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  // Detached leaves the text out of the CMS, as it is stored in front of it. Binary keeps OpenSSL
  // from translating line endings; check passes the same flags, and the bytes must match exactly.
  // The chain certificates travel inside the signature so that a verifier can build a path to its
  // anchor.
  CmsPtr cms(CMS_sign(cert.get(), key.get(), chain.get(), data.get(), CMS_DETACHED | CMS_BINARY));
  if (!cms) return fail("Signing failed: " + openssl_error());
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_CMS(out.get(), cms.get())) return fail("Signing failed: " + openssl_error());
  char* pem = nullptr;
  long pem_len = BIO_get_mem_data(out.get(), &pem);
  // The PEM bytes belong to the memory BIO, so they are copied while it is still alive.
  std::string file = text + std::string(pem, static_cast<size_t>(pem_len));
  std::string sig_path = executable + kSignatureSuffix;
  std::string tmp = sig_path + ".tmp";
  // Written under a temporary name and then renamed, so a reader finds either the old signature or
  // the complete new one. O_NOFOLLOW refuses a symbolic link waiting at the temporary name.
  UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return fail(os_error(errno).context("Cannot write " + tmp));
  if (write(fd.get(), file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
    return fail(os_error(errno).context("Cannot write " + tmp));
  }
  fd.reset();
  if (rename(tmp.c_str(), sig_path.c_str()) != 0) return fail(os_error(errno));
  return {};
}

Result<SignatureInfo> CodeSigningUtils::check(const StaticCode& code,
                                              const Requirement& req) const {
  // Beside a caller's executable, where its owner may have put a FIFO or a device in its place.
  auto sig_file = open_checked_regular(code.path + kSignatureSuffix);
  if (!sig_file) return fail("code object is not signed at all");
  auto sig = read_all_fd(sig_file->fd.get());
  if (!sig) return fail(sig.error());
  // The first marker splits the file: what precedes it is the signed text, and the PEM block runs
  // from it onward.
  size_t split = sig->find(kCmsBegin);
  if (split == std::string::npos) return fail("code object is not signed at all");
  std::string cd_text = sig->substr(0, split);
  // Parsed before the signature is verified, but its fields are not used until after. Verification
  // runs over cd_text as read from the file, not over a text rebuilt from the parsed fields.
  auto cd = CodeDirectory::parse(cd_text);
  if (!cd) return fail(cd.error().context("invalid signature"));

  BioPtr pem(BIO_new_mem_buf(sig->data() + split, static_cast<int>(sig->size() - split)));
  CmsPtr cms(PEM_read_bio_CMS(pem.get(), nullptr, nullptr, nullptr));
  if (!cms) return fail("invalid signature");
  auto anchor = read_trust_anchor(anchor_, anchor_owner_);
  if (!anchor) return fail(anchor.error());
  StorePtr store(X509_STORE_new());
  BioPtr anchor_bio(BIO_new_mem_buf(anchor->data(), static_cast<int>(anchor->size())));
  int anchors = 0;
  // The anchor file may hold several certificates, each becoming a trusted root. The loop ends
  // when no further one can be read, which is also how the end of the text shows.
  while (X509Ptr cert{PEM_read_bio_X509(anchor_bio.get(), nullptr, nullptr, nullptr)}) {
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) break;
    ++anchors;
  }
  if (anchors == 0) {
    return fail("Cannot read the trust anchor " + anchor_ + ": " + openssl_error());
  }
  // Otherwise CMS_verify would apply its default S/MIME signing purpose, which can reject a code
  // signing certificate that lacks email usage.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  // Running out of certificates leaves an error in OpenSSL's queue; clearing it keeps it from
  // being taken for the cause of a later verification failure.
  ERR_clear_error();
  BioPtr content(BIO_new_mem_buf(cd_text.data(), static_cast<int>(cd_text.size())));
  if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr,
                 CMS_DETACHED | CMS_BINARY) != 1) {
    return fail("signature does not verify against the anchor: " + openssl_error());
  }
  // The verified chain, leaf first, for the certificate clauses.
  X509StackPtr signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) return fail("expected one signer");
  X509* leaf = sk_X509_value(signers.get(), 0);
  X509_up_ref(leaf);
  signers.reset();
  X509Ptr leaf_owner(leaf);
  X509StackPtr untrusted(CMS_get1_certs(cms.get()));
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  // CMS_verify does not hand back the chain it built, so the chain is built again from the same
  // store, with the certificates carried in the signature as untrusted intermediates.
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get());
  if (X509_verify_cert(ctx.get()) != 1) return fail("signer chain does not verify");
  // This pointer belongs to ctx, which must stay alive until the extension clauses have been
  // checked.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());

  if (req.identifier && *req.identifier != cd->identifier) return fail("identifier mismatch");
  for (const auto& [index, oid] : req.extensions) {
    // Index 0 is the leaf. An index past the end fails the clause: with a chain of three
    // certificates, index 3 names nothing.
    if (index >= sk_X509_num(chain) || !has_extension(sk_X509_value(chain, index), oid)) {
      return fail("certificate " + std::to_string(index) + " lacks extension " + oid);
    }
  }
  // A leaf without an OU yields an empty optional, which differs from the required value and so
  // fails.
  if (req.leaf_ou && subject_ou(leaf) != req.leaf_ou) return fail("subject OU mismatch");

  // Compared after the signature has verified, because only then does the recorded digest come
  // from the signer.
  if (sha256_hex_of_fd(code.fd.get()) != cd->sha256) return fail("executable was modified");
  for (const auto& [path, digest] : cd->resources) {
    auto res = open_static_code(folder_of(code.path) + "/" + path);
    if (!res || sha256_hex_of_fd(res->fd.get()) != digest)
      return fail("resource modified: " + path);
  }
  SignatureInfo info{cd->identifier, subject_ou(leaf), {}};
  for (const auto& entry : cd->resources) info.resources.push_back(entry.first);
  return info;
}

Result<std::string> CodeSigningUtils::designated_requirement(const StaticCode& code) const {
  // An empty Requirement sets no clauses, but the signature, chain and hashes are still checked,
  // so a requirement is derived only from code that passes.
  auto info = check(code, Requirement{});
  if (!info) return fail(info.error());
  auto quoted = [](const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  // For identifier "demo.tool" and OU "TEAM1" the result reads: identifier "demo.tool" and anchor
  // apple generic and certificate leaf[subject.OU] = "TEAM1". parse_requirement accepts this form.
  std::string text = "identifier " + quoted(info->identifier) + " and anchor apple generic";
  if (info->leaf_ou) text += " and certificate leaf[subject.OU] = " + quoted(*info->leaf_ou);
  return text;
}

bool CodeSigningUtils::validateBinarySecStaticCode(const std::string& path,
                                                   const std::string& requirement) const {
  plog("Validating sec code for binary {}", path);
  auto code = open_static_code(path);
  if (!code) {
    plog("Error obtaining static code for the binary. Status {}", -1);
    return false;
  }
  return validateSecStaticCodeWithRequirements(*code, requirement);
}

std::optional<Code> CodeSigningUtils::createSecCodeFromXpcMessage(
    const xpc::Message& message) const {
  plog("Creating SecCode from XPC message: {}", message.body.description());
  auto code = open_peer_code(message);
  if (!code) {
    plog("Error creating SecCode: {} from the XPC message: {}", code.error().message(),
         message.body.description());
    return std::nullopt;
  }
  plog("SecCode created successfully");
  // Moved out rather than copied, because Code owns the open descriptor that the later validation
  // hashes.
  return std::move(*code);
}

std::optional<Code> CodeSigningUtils::createSecCodeFromPeer(const xpc::PeerInfo& peer) const {
  plog("Creating SecCode of the process {} that connected", peer.pid);
  auto code = open_peer_code(peer);
  if (!code) {
    plog("Error creating SecCode: {}", code.error().message());
    return std::nullopt;
  }
  plog("SecCode created successfully");
  return std::move(*code);
}

bool CodeSigningUtils::validateSecStaticCodeWithRequirements(const StaticCode& code,
                                                             const std::string& requirement) const {
  plog("Validating SecStaticCode with requirement: {}", requirement);
  auto req = createSecCodeRequirementRefFromString(requirement);
  // Text that cannot be parsed counts as a failed validation, not as a requirement without
  // clauses.
  if (!req) return false;
  plog("Validating SecStaticCode");
  auto ok = check(code, *req);
  if (!ok) {
    plog("SecStaticCode is not valid: {}", ok.error().message());
    return false;
  }
  return true;
}

// Hashing takes time, and a process that ends meanwhile frees its pid for another. Comparing the
// start time after the check, not only when the code was opened, ties the result to the process
// that connected.
bool CodeSigningUtils::validateSecCodeWithRequirements(const Code& code,
                                                       const std::string& requirement) const {
  plog("Validating SecCode of the caller with requirement: {}", requirement);
  auto req = createSecCodeRequirementRefFromString(requirement);
  if (!req) return false;
  auto ok = check(code.code, *req);
  // The process must still be the one that connected once the check is done.
  if (ok && xpc::process_start_time(code.peer.pid) != code.peer.start_time) {
    // Stored in ok so that this failure goes through the same logging and return as a failed
    // check.
    ok = fail("the caller's process changed");
  }
  if (!ok) {
    plog("SecCode validation failed with error: {}", ok.error().message());
    return false;
  }
  plog("SecCode meets the specified requirement");
  return true;
}

std::optional<Requirement> CodeSigningUtils::createSecCodeRequirementRefFromString(
    const std::string& text) {
  plog("Creating requirement object from string");
  auto req = parse_requirement(text);
  if (!req) {
    plog("Error creating requirement with provided string: {}. Status: {}", text, -67052);
    return std::nullopt;
  }
  plog("Requirement object created successfully");
  return std::move(*req);
}

}  // namespace wm::codesign
