// The registrar: substitution, parsing and application of registry scripts; categories and type libraries.
#include "platform/com/registrar.h"

#include <cstdio>

#include "platform/base/text.h"
#include "platform/com/com.h"
#include "platform/module/resources.h"

namespace platform::com {

namespace {

Error scriptError(size_t line, std::string_view what) {
  return Error(static_cast<uint32_t>(E_FAIL), "registry script line " + std::to_string(line) + ": " +
                                                  std::string(what));
}

// Only these six ASCII characters split tokens, so braces and '=' must be set apart from their
// neighbours by one of them.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Ignores "not found" from a delete: the key or value is already gone.
Result<void> ignoreMissing(Result<void> r) {
  // Only kNotFound is absorbed; other failures, such as a denied delete, still fail. This is what
  // lets a second unregister, which finds everything already gone, succeed.
  if (!r.ok() && r.code() == errc::kNotFound) return success();
  return r;
}

// ---- Tokens ---------------------------------------------------------------------------------------------

struct Token {
  enum Kind { kEnd, kWord, kQuoted } kind = kEnd;
  std::string text;
  size_t line = 1;

  // is() matches bare words only, so a quoted '{' or 'val' is an ordinary name. isKeyword()
  // ignores case, so "noremove" is the NoRemove flag.
  bool is(std::string_view word) const { return kind == kWord && text == word; }
  bool isKeyword(std::string_view word) const { return kind == kWord && text::equalNoCase(text, word); }
  std::string shown() const {
    if (kind == kEnd) return "the end of the script";
    if (kind == kQuoted) return "'" + text + "'";
    return "'" + text + "'";
  }
};

// Hands out one token per call. The line counter counts every newline it passes, whether in white
// space or inside quoted text, so each token records the line it starts on.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Result<Token> next() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) {
      if (text_[pos_] == '\n') ++line_;
      ++pos_;
    }
    Token t;
    // The line is taken before the token is read. A quoted text spanning lines therefore reports
    // its first line, and an unclosed quote points at where it opened.
    t.line = line_;
    if (pos_ >= text_.size()) return t;
    if (text_[pos_] == '\'') {
      t.kind = Token::kQuoted;
      ++pos_;
      while (true) {
        if (pos_ >= text_.size()) return scriptError(t.line, "a quoted text is not closed");
        char c = text_[pos_++];
        if (c == '\'') {
          // A doubled quote inside quotes is one literal quote, so 'it''s' gives it's. A single
          // quote ends the token even if letters follow without a space; those letters start the
          // next token.
          if (pos_ < text_.size() && text_[pos_] == '\'') {
            t.text.push_back('\'');
            ++pos_;
            continue;
          }
          break;
        }
        if (c == '\n') ++line_;
        t.text.push_back(c);
      }
      return t;
    }
    // A bare word runs to the next white space and may contain quotes, braces or '=', so "{x" is
    // one word, not a brace.
    t.kind = Token::kWord;
    size_t start = pos_;
    while (pos_ < text_.size() && !isSpace(text_[pos_])) ++pos_;
    t.text.assign(text_.substr(start, pos_ - start));
    return t;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

// ---- Parser ---------------------------------------------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::string_view text) : lexer_(text) {}

  // Reads root blocks until the end. A root word with a path after it, such as "HKCR\Sub", is
  // refused because rest is not empty. An empty script yields an empty list, not an error.
  Result<std::vector<ScriptRoot>> parse() {
    std::vector<ScriptRoot> roots;
    // From here on tok_ holds the current, unconsumed token, and each parse step leaves it on the
    // token after what it read.
    RETURN_IF_ERROR(advance());
    while (tok_.kind != Token::kEnd) {
      if (tok_.kind != Token::kWord) return expected("a root key (HKCR)");
      std::string_view rest;
      auto root = reg::parseRootPath(tok_.text, rest);
      if (!root || !rest.empty()) return expected("a root key (HKCR)");
      ScriptRoot r;
      r.root = *root;
      RETURN_IF_ERROR(advance());
      if (!tok_.is("{")) return expected("'{' after the root key");
      RETURN_IF_ERROR(advance());
      RETURN_IF_ERROR(parseBody(r.keys, nullptr, 1));
      roots.push_back(std::move(r));
    }
    return roots;
  }

 private:
  Result<void> advance() {
    ASSIGN_OR_RETURN(tok_, lexer_.next());
    return success();
  }
  Error expected(std::string_view what) const {
    return scriptError(tok_.line, "expected " + std::string(what) + ", found " + tok_.shown());
  }

  // Reads keys (and, inside a key, `val` lines) up to and including the closing '}'.
  Result<void> parseBody(std::vector<ScriptKey>& keys, ScriptKey* owner, int depth) {
    // owner is null only for a root's own body, which is how a val line directly under a root is
    // refused. Keys and values keep script order, which is also the order in which they are
    // written. Reaching '}' consumes it, so the caller resumes after the block.
    while (true) {
      if (tok_.kind == Token::kEnd) return expected("'}'");
      if (tok_.is("}")) return advance();
      if (tok_.isKeyword("val")) {
        if (!owner) return scriptError(tok_.line, "a 'val' line must be inside a key");
        RETURN_IF_ERROR(advance());
        ScriptValue v;
        RETURN_IF_ERROR(parseName(v.name, "a value name"));
        if (!tok_.is("=")) return expected("'=' after the value name");
        RETURN_IF_ERROR(advance());
        RETURN_IF_ERROR(parseValue(v));
        owner->values.push_back(std::move(v));
        continue;
      }
      ScriptKey key;
      RETURN_IF_ERROR(parseKey(key, depth));
      keys.push_back(std::move(key));
    }
  }

  // Quoted text passes even when it reads '{' or is empty. parseKey later refuses empty key names,
  // while an empty value name ('') addresses the default value.
  Result<void> parseName(std::string& name, std::string_view what) {
    if (tok_.kind == Token::kEnd || tok_.is("{") || tok_.is("}") || tok_.is("=")) return expected(what);
    name = tok_.text;
    return advance();
  }

  Result<void> parseKey(ScriptKey& key, int depth) {
    // Top-level keys are at depth 1, so 64 nested levels pass and a 65th is refused before it is
    // read. This bounds the recursion between parseBody and parseKey.
    if (depth > kMaxScriptDepth) {
      return scriptError(tok_.line, "keys nested deeper than " + std::to_string(kMaxScriptDepth) + " levels");
    }
    // At most one flag is read. Because flags are keywords, a key literally named NoRemove,
    // ForceRemove, Delete or val must be quoted.
    if (tok_.isKeyword("NoRemove")) {
      key.flag = KeyFlag::kNoRemove;
      RETURN_IF_ERROR(advance());
    } else if (tok_.isKeyword("ForceRemove")) {
      key.flag = KeyFlag::kForceRemove;
      RETURN_IF_ERROR(advance());
    } else if (tok_.isKeyword("Delete")) {
      key.flag = KeyFlag::kDelete;
      RETURN_IF_ERROR(advance());
    }
    // The line is saved before parseName advances, so a bad name is reported on its own line
    // rather than on the following token's line.
    size_t line = tok_.line;
    RETURN_IF_ERROR(parseName(key.name, "'}' or a key name"));
    if (key.name.empty() || !reg::checkKeyPath(key.name).ok()) {
      return scriptError(line, "'" + key.name + "' is not a valid key name");
    }
    // The default value and the block are both optional, and the value must come first; "Leaf"
    // alone is a key with neither.
    if (tok_.is("=")) {
      RETURN_IF_ERROR(advance());
      ScriptValue v;
      RETURN_IF_ERROR(parseValue(v));
      key.defaultValue = std::move(v);
    }
    if (tok_.is("{")) {
      RETURN_IF_ERROR(advance());
      RETURN_IF_ERROR(parseBody(key.children, &key, depth + 1));
    }
    return success();
  }

  // `s 'text'` or `d 'number'`.
  Result<void> parseValue(ScriptValue& v) {
    if (tok_.isKeyword("s")) {
      v.type = reg::Type::String;
    } else if (tok_.isKeyword("d")) {
      v.type = reg::Type::Dword;
    } else {
      return expected("a value type (s or d)");
    }
    RETURN_IF_ERROR(advance());
    // The value text may be quoted or a bare word, so d 42 and d '42' both give 42.
    if (tok_.kind != Token::kQuoted && tok_.kind != Token::kWord) return expected("the value's text");
    if (tok_.kind == Token::kWord && (tok_.is("{") || tok_.is("}") || tok_.is("="))) {
      return expected("the value's text");
    }
    if (v.type == reg::Type::String) {
      v.text = tok_.text;
    } else {
      auto n = parseNumber(tok_.text);
      if (!n) return scriptError(tok_.line, "'" + tok_.text + "' is not a 32-bit number");
      v.number = *n;
    }
    return advance();
  }

  // A 32-bit number: decimal, or "0x" and hex digits; no sign.
  static std::optional<uint32_t> parseNumber(std::string_view s) {
    // A leading '-' is refused before parseInteger sees it. With the bounds 0 and 0xFFFFFFFF,
    // every accepted value survives the cast: '0x10' gives 16, while '4294967296' is refused.
    if (!s.empty() && s.front() == '-') return std::nullopt;
    auto n = text::parseInteger(s, 0, 0xFFFFFFFFll);
    if (!n) return std::nullopt;
    return static_cast<uint32_t>(*n);
  }

  Lexer lexer_;
  Token tok_;
};

// ---- Application ----------------------------------------------------------------------------------------

Result<void> writeValue(reg::Key& key, const ScriptValue& v) {
  if (v.type == reg::Type::Dword) return key.setDword(v.name, v.number);
  return key.setString(v.name, v.text);
}

// ForceRemove and Delete first delete the old tree (a missing one is fine), and Delete stops
// there. Otherwise the key is created or opened, so a plain key keeps whatever the script does not
// name. The default value, the val lines and then the children are written, in that order.
Result<void> registerKey(reg::Key& parent, const ScriptKey& k) {
  if (k.flag == KeyFlag::kForceRemove || k.flag == KeyFlag::kDelete) {
    RETURN_IF_ERROR(ignoreMissing(parent.deleteTree(k.name)));
    if (k.flag == KeyFlag::kDelete) return success();
  }
  ASSIGN_OR_RETURN(reg::Key key, parent.createSubkey(k.name));
  if (k.defaultValue) RETURN_IF_ERROR(writeValue(key, *k.defaultValue));
  for (const ScriptValue& v : k.values) RETURN_IF_ERROR(writeValue(key, v));
  for (const ScriptKey& child : k.children) RETURN_IF_ERROR(registerKey(key, child));
  return success();
}

// A plain or ForceRemove key is deleted with its whole tree, including any children marked
// NoRemove. A NoRemove key is only opened: its listed values are deleted and its children visited,
// while its default value and anything unlisted stay. A missing key counts as done.
Result<void> unregisterKey(reg::Key& parent, const ScriptKey& k) {
  if (k.flag == KeyFlag::kDelete) return success();
  if (k.flag != KeyFlag::kNoRemove) return ignoreMissing(parent.deleteTree(k.name));
  auto key = parent.openSubkey(k.name);
  if (!key) return key.code() == errc::kNotFound ? success() : Result<void>(std::move(key).error());
  for (const ScriptValue& v : k.values) RETURN_IF_ERROR(ignoreMissing(key->deleteValue(v.name)));
  for (const ScriptKey& child : k.children) RETURN_IF_ERROR(unregisterKey(*key, child));
  return success();
}

}  // namespace

// Each %NAME% is replaced by the first replacement whose name matches ignoring case. Quote state
// comes only from the script's own quotes, and spliced text is never rescanned, so a '%' in a
// value is not expanded. Inside quotes each quote of the value is doubled: 'it''s %Product%' with
// Nimbo's Sync becomes 'it''s Nimbo''s Sync'.
Result<std::string> substituteScript(std::string_view script, std::span<const Replacement> replacements) {
  std::string out;
  out.reserve(script.size());
  bool quoted = false;
  size_t line = 1;
  for (size_t i = 0; i < script.size(); ++i) {
    char c = script[i];
    if (c == '\n') ++line;
    if (c == '\'') {
      // A doubled quote inside a quoted text stays inside it.
      if (quoted && i + 1 < script.size() && script[i + 1] == '\'') {
        out += "''";
        ++i;
        continue;
      }
      quoted = !quoted;
      out.push_back(c);
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // The closing '%' is searched across quotes and lines. A lone '%' in "50% off" therefore fails
    // unless a later '%' exists, in which case the text between becomes a name.
    size_t close = script.find('%', i + 1);
    if (close == std::string_view::npos) return scriptError(line, "a '%' has no closing '%'");
    std::string_view name = script.substr(i + 1, close - i - 1);
    i = close;
    // An empty name comes from "%%" and writes one '%', so "100%%" gives "100%".
    if (name.empty()) {
      out.push_back('%');
      continue;
    }
    const Replacement* found = nullptr;
    for (const Replacement& r : replacements) {
      if (text::equalNoCase(r.name, name)) {
        found = &r;
        break;
      }
    }
    if (!found) return scriptError(line, "no replacement for '%" + std::string(name) + "%'");
    if (!quoted) {
      out += found->value;
    } else {
      for (char v : found->value) {
        out.push_back(v);
        if (v == '\'') out.push_back('\'');
      }
    }
  }
  return out;
}

Result<std::vector<ScriptRoot>> parseScript(std::string_view script) { return Parser(script).parse(); }

// All roots share one transaction. Any error returns before commit, leaving tx uncommitted, which
// per the header rolls back every earlier write. An empty path opens the root itself.
Result<void> applyScript(std::span<const ScriptRoot> roots, bool doRegister) {
  ASSIGN_OR_RETURN(reg::Transaction tx, reg::Transaction::begin());
  for (const ScriptRoot& r : roots) {
    ASSIGN_OR_RETURN(reg::Key root, reg::Key::open(r.root, ""));
    for (const ScriptKey& k : r.keys) {
      RETURN_IF_ERROR(doRegister ? registerKey(root, k) : unregisterKey(root, k));
    }
  }
  return tx.commit();
}

// MODULE is appended after the caller's replacements, and substitution takes the first match, so a
// caller's own MODULE wins. fail keeps each error's code and prefixes the text with the module's
// file name.
Result<void> runRegistrar(module::Handle module, std::string_view script, std::span<const Replacement> replacements,
                          bool doRegister) {
  std::vector<Replacement> all(replacements.begin(), replacements.end());
  all.push_back({"MODULE", module::filePath(module)});
  auto fail = [&](Error e) {
    return Error(e.code, "cannot " + std::string(doRegister ? "register" : "unregister") + " '" +
                             module::fileName(module) + "': " + e.text());
  };
  auto text = substituteScript(script, all);
  if (!text) return fail(std::move(text).error());
  auto roots = parseScript(*text);
  if (!roots) return fail(std::move(roots).error());
  auto applied = applyScript(*roots, doRegister);
  if (!applied) return fail(std::move(applied).error());
  return success();
}

Result<void> runRegistrarResource(module::Handle module, uint32_t resourceId,
                                  std::span<const Replacement> replacements, bool doRegister) {
  // Errors in finding the bundle or the resource are returned without the "cannot register"
  // prefix.
  ASSIGN_OR_RETURN(res::Bundle bundle, res::Bundle::of(module));
  ASSIGN_OR_RETURN(std::string script, bundle.data(res::Kind::kRegistry, resourceId));
  return runRegistrar(module, script, replacements, doRegister);
}

// ---- Component categories -------------------------------------------------------------------------------

namespace {
constexpr std::string_view kImplemented = "Implemented Categories";
}  // namespace

// The whole path down to "Implemented Categories" is created in one call, and each category
// becomes an empty sub-key named by toString. An empty list still creates the container.
Result<void> registerImplementedCategories(const CLSID& clsid, std::span<const CATID> categories) {
  ASSIGN_OR_RETURN(reg::Transaction tx, reg::Transaction::begin());
  ASSIGN_OR_RETURN(reg::Key key, reg::Key::create(reg::Root::ClassesRoot, "CLSID\\" + toString(clsid) + "\\" +
                                                                              std::string(kImplemented)));
  for (const CATID& cat : categories) {
    ASSIGN_OR_RETURN(reg::Key sub, key.createSubkey(toString(cat)));
    (void)sub;
  }
  return tx.commit();
}

// A missing class key or container counts as done. The container is removed only when it has
// neither sub-keys nor values left, so categories added by others keep it.
Result<void> unregisterImplementedCategories(const CLSID& clsid, std::span<const CATID> categories) {
  ASSIGN_OR_RETURN(reg::Transaction tx, reg::Transaction::begin());
  auto classKey = reg::Key::open(reg::Root::ClassesRoot, "CLSID\\" + toString(clsid));
  if (!classKey) return classKey.code() == errc::kNotFound ? success() : Result<void>(std::move(classKey).error());
  auto key = classKey->openSubkey(kImplemented);
  if (!key) return key.code() == errc::kNotFound ? success() : Result<void>(std::move(key).error());
  for (const CATID& cat : categories) RETURN_IF_ERROR(ignoreMissing(key->deleteTree(toString(cat))));
  ASSIGN_OR_RETURN(reg::KeyInfo info, key->queryInfo());
  if (info.subkeys == 0 && info.values == 0) {
    *key = reg::Key();
    RETURN_IF_ERROR(ignoreMissing(classKey->deleteTree(kImplemented)));
  }
  return tx.commit();
}

namespace {

// Only the two implemented-category calls do work. A nonzero count with null ids gives E_POINTER,
// while count 0 with null ids passes an empty span.
class CategoriesManager final : public Object<CategoriesManager, ICatRegister> {
 public:
  HRESULT RegisterCategories(uint32_t, const CATEGORYINFO*) override { return E_NOTIMPL; }
  HRESULT UnRegisterCategories(uint32_t, const CATID*) override { return E_NOTIMPL; }
  HRESULT RegisterClassImplCategories(const CLSID& clsid, uint32_t count, const CATID* ids) override {
    if (count && !ids) return E_POINTER;
    return comBoundary("RegisterClassImplCategories", [&] {
      return registerImplementedCategories(clsid, std::span<const CATID>(ids, count));
    });
  }
  HRESULT UnRegisterClassImplCategories(const CLSID& clsid, uint32_t count, const CATID* ids) override {
    if (count && !ids) return E_POINTER;
    return comBoundary("UnRegisterClassImplCategories", [&] {
      return unregisterImplementedCategories(clsid, std::span<const CATID>(ids, count));
    });
  }
  HRESULT RegisterClassReqCategories(const CLSID&, uint32_t, const CATID*) override { return E_NOTIMPL; }
  HRESULT UnRegisterClassReqCategories(const CLSID&, uint32_t, const CATID*) override { return E_NOTIMPL; }
};

std::string versionKey(uint16_t major, uint16_t minor) {
  char buf[16];
  // Lower-case hex without padding: major 1 and minor 10 give "1.a". The longest result,
  // "ffff.ffff", needs 10 bytes with its terminator, so it always fits.
  std::snprintf(buf, sizeof buf, "%x.%x", major, minor);
  return buf;
}

}  // namespace

HRESULT internal::createCategoriesManager(const IID& iid, void** out) {
  return comBoundary("createInstance", [&]() -> HRESULT { return CategoriesManager::make()->QueryInterface(iid, out); });
}

// ---- Type libraries -------------------------------------------------------------------------------------

Result<void> registerTypeLibrary(module::Handle module, const GUID& libid, uint16_t major, uint16_t minor,
                                 std::string_view name) {
  // Both keys share one transaction, so a failure leaves neither behind. "0\linux64" is created in
  // one call and holds the module's full path as its default value.
  ASSIGN_OR_RETURN(reg::Transaction tx, reg::Transaction::begin());
  ASSIGN_OR_RETURN(reg::Key version, reg::Key::create(reg::Root::ClassesRoot, "TypeLib\\" + toString(libid) + "\\" +
                                                                                  versionKey(major, minor)));
  RETURN_IF_ERROR(version.setString("", name));
  ASSIGN_OR_RETURN(reg::Key platformKey, version.createSubkey("0\\linux64"));
  RETURN_IF_ERROR(platformKey.setString("", module::filePath(module)));
  return tx.commit();
}

// Only the given version is removed. The library key goes too once no sub-key is left, whatever
// values it holds, and its handle is released before TypeLib deletes it.
Result<void> unregisterTypeLibrary(const GUID& libid, uint16_t major, uint16_t minor) {
  ASSIGN_OR_RETURN(reg::Transaction tx, reg::Transaction::begin());
  auto lib = reg::Key::open(reg::Root::ClassesRoot, "TypeLib\\" + toString(libid));
  if (!lib) return lib.code() == errc::kNotFound ? success() : Result<void>(std::move(lib).error());
  RETURN_IF_ERROR(ignoreMissing(lib->deleteTree(versionKey(major, minor))));
  ASSIGN_OR_RETURN(reg::KeyInfo info, lib->queryInfo());
  if (info.subkeys == 0) {
    *lib = reg::Key();
    ASSIGN_OR_RETURN(reg::Key typeLibs, reg::Key::open(reg::Root::ClassesRoot, "TypeLib"));
    RETURN_IF_ERROR(ignoreMissing(typeLibs.deleteTree(toString(libid))));
  }
  return tx.commit();
}

}  // namespace platform::com
