// Phone, priority and lookup-query forms of the contact manager.
#include "translator/act/act_text.h"

#include <cctype>
#include <memory>
#include <optional>
#include <vector>

#include "translator/act/act_fields.h"
#include "translator/runtime/session_services.h"

namespace translator::act {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

std::string Trimmed(std::string_view v) {
  size_t b = 0, e = v.size();
  while (b < e && IsBlank(v[b])) ++b;
  while (e > b && IsBlank(v[e - 1])) --e;
  return std::string(v.substr(b, e - b));
}

// The keypad digit of an upper-case letter; 0 for Q, Z and every other character.
char KeypadDigit(char c) {
  static constexpr char kKeys[] = "22233344455566670778889990";  // A..Z, Q and Z dropped
  if (!IsUpper(c)) return 0;
  const char d = kKeys[c - 'A'];
  return d == '0' ? 0 : d;
}

// The most digits the keypad step keeps.
constexpr size_t kKeypadDigits = 127;
// The longest extension: the reading side keeps no more.
constexpr size_t kExtensionLimit = 15;

}  // namespace

std::string ReadPhone(std::string_view value, std::string_view defaultCountry) {
  std::string t(value.substr(0, kPhoneInputLimit));
  size_t lead = 0;
  while (lead < t.size() && std::isspace(static_cast<unsigned char>(t[lead]))) ++lead;
  t.erase(0, lead);
  if (t.empty()) return t;
  if (t[0] == '+') {
    const size_t blank = t.find(' ');
    const std::string code = t.substr(1, blank == std::string::npos ? std::string::npos : blank - 1);
    const std::string rest = blank == std::string::npos ? std::string() : t.substr(blank + 1);
    t = "[" + code + "]" + rest;
  }
  const translator::PhoneParts parts = ParsePhoneParts(t);
  translator::PhoneParts out;
  out.country = parts.country;
  out.area = parts.area;
  out.number = parts.number;
  out.extension = parts.extension;
  // A local number of country 1 that the contact manager shows as "(555) 0100": the three characters are the
  // exchange, joined to the number as writing it back would give it.
  if (out.country == "1" && out.area.size() == 3 && out.number.size() == 4) {
    out.number = out.area + out.number;
    out.area.clear();
  }
  if (out.country == Trimmed(defaultCountry)) out.country.clear();
  return FormatPhoneParts(out);
}

std::string WritePhone(std::string_view value, std::string_view defaultCountry) {
  std::string t = Trimmed(value.substr(0, kPhoneInputLimit));
  if (t.empty()) return t;
  std::string country, number;
  if (t[0] == '+' || t[0] == '[') {
    size_t i = 0;
    while (i < t.size() && country.size() < 15 && t[i] != '(' && t[i] != ' ') {
      country += t[i++];
      if (country.back() == ']') break;
    }
    if (i < t.size() && t[i] == ' ') ++i;
    number = t.substr(i);
    country[0] = '+';
    if (const size_t close = country.find(']'); close != std::string::npos) country.erase(close);
  } else {
    number = t;
  }
  for (char& c : number) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The extension: a marker that does not continue a word, then (after blanks) a digit.
  std::string extension;
  for (std::string_view marker : {std::string_view("EXT."), std::string_view("EXT"), std::string_view("X")}) {
    size_t from = 0, at;
    while (extension.empty() && (at = number.find(marker, from)) != std::string::npos) {
      size_t after = at + marker.size();
      while (after < number.size() && IsBlank(number[after])) ++after;
      const bool wordStart = at == 0 || !IsUpper(number[at - 1]);
      if (wordStart && after < number.size() && IsDigit(number[after])) {
        extension = "x" + number.substr(after, kExtensionLimit);
        number.erase(at);
      } else {
        from = at + marker.size();
      }
    }
    if (!extension.empty()) break;
  }

  std::string digits;
  for (char c : number) {
    if (digits.size() >= kKeypadDigits) break;
    if (IsDigit(c)) digits += c;
    else if (const char d = KeypadDigit(c)) digits += d;
  }
  std::string formatted = digits;
  if (digits.size() >= 10) {
    if (country.empty() && digits.size() == 11 && digits[0] == '1') {
      country = "+1";
      digits.erase(0, 1);
    }
    formatted = "(" + digits.substr(0, 3) + ") " + digits.substr(3);
  }
  std::string text = country.empty() ? "+" + Trimmed(defaultCountry) + " " + formatted : country + " " + formatted;
  if (text.size() > kPhoneWriteLimit) text.resize(kPhoneWriteLimit);
  if (!extension.empty()) text += " " + extension;
  return text;
}

namespace {
std::string CleansePhoneOnce(std::string_view value, std::string_view defaultCountry) {
  const std::string w = WritePhone(value, defaultCountry);
  if (w.empty() || w[0] != '+') return w;
  const size_t blank = w.find(' ');
  const std::string code = w.substr(1, blank == std::string::npos ? std::string::npos : blank - 1);
  if (code == Trimmed(defaultCountry)) return blank == std::string::npos ? std::string() : w.substr(blank + 1);
  return "[" + code + "]" + (blank == std::string::npos ? std::string() : w.substr(blank));
}
}  // namespace

// The cleansed form must read back as itself, or every run would write the number again: a text whose first
// cleansing still changes on a second (odd brackets, stray signs) is cleansed until it settles.
std::string CleansePhone(std::string_view value, std::string_view defaultCountry) {
  std::string cleansed = CleansePhoneOnce(value, defaultCountry);
  for (int round = 0; round < 4; ++round) {
    std::string again = CleansePhoneOnce(cleansed, defaultCountry);
    if (again == cleansed) break;
    cleansed = std::move(again);
  }
  return cleansed;
}

std::string NormalisePriority(std::string_view value) { return std::to_string(PriorityColorIndex(value)); }

namespace {

struct DisplayName {
  const char* field;
  const char* display;
};
// The alternate phone (id 71) is left out on purpose: the server's query language has no name for it that
// differs from the home phone's, and a condition on the wrong field could select fewer contacts.
constexpr DisplayName kDisplayNames[] = {
    {"CF_PublicPrivate", "Public/Private"}, {"CF_Company", "Company"}, {"CF_Name", "Contact"},
    {"CF_Address1", "Address 1"}, {"CF_Address2", "Address 2"}, {"CF_Address3", "Address 3"}, {"CF_City", "City"},
    {"CF_State", "State"}, {"CF_Zip", "Zip"}, {"CF_Country", "Country"}, {"CF_IDStatus", "ID/Status"},
    {"CF_Phone", "Phone"}, {"CF_Fax", "Fax"}, {"CF_HomePhone", "Home Phone"}, {"CF_MobilePhone", "Mobile Phone"},
    {"CF_Pager", "Pager"}, {"CF_ReferredBy", "Referred By"}, {"CF_User1", "User 1"}, {"CF_User2", "User 2"},
    {"CF_User3", "User 3"}, {"CF_User4", "User 4"}, {"CF_User5", "User 5"}, {"CF_User6", "User 6"},
    {"CF_User7", "User 7"}, {"CF_User8", "User 8"}, {"CF_User9", "User 9"}, {"CF_User10", "User 10"},
    {"CF_User11", "User 11"}, {"CF_User12", "User 12"}, {"CF_User13", "User 13"}, {"CF_User14", "User 14"},
    {"CF_User15", "User 15"}, {"CF_AltAddress1", "Home Address 1"}, {"CF_AltAddress2", "Home Address 2"},
    {"CF_AltCity", "Home City"}, {"CF_AltState", "Home State"}, {"CF_AltZip", "Home Zip"},
    {"CF_AltCountry", "Home Country"}, {"CF_Name2", "2nd Contact"}, {"CF_Title2", "2nd Title"},
    {"CF_Phone2", "2nd Phone"}, {"CF_Name3", "3rd Contact"}, {"CF_Title3", "3rd Title"}, {"CF_Phone3", "3rd Phone"},
    {"CF_Title", "Title"}, {"CF_Assistant", "Assistant"}, {"CF_LastResults", "Last Results"},
    {"CF_FirstName", "First Name"}, {"CF_LastName", "Last Name"}, {"CF_Ext", "Phone Ext."},
    {"CF_FaxExt", "Fax Ext."}, {"CF_Phone2Ext", "2nd Phone Ext."}, {"CF_Phone3Ext", "3rd Phone Ext."},
    {"CF_AsstTitle", "Asst. Title"}, {"CF_AsstPhone", "Asst. Phone"}, {"CF_AsstExt", "Asst. Phone Ext."},
    {"CF_Department", "Department"}, {"CF_Spouse", "Spouse"}, {"CF_URL", "Web Site"},
    {"CF_Salutation", "Salutation"}, {"CF_LastMeet", "Last Meeting"}, {"CF_LastReach", "Last Reach"},
    {"CF_LastAttempt", "Last Attempt"}, {"CF_LetterDate", "Letter Date"},
};

// One token of a filter text.
struct Token {
  enum Kind { kOpen, kClose, kField, kValue, kWord } kind;
  std::string text;
};

// The tokens of a filter text; nullopt when a field or a value is not closed.
std::optional<std::vector<Token>> Tokens(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '(' || c == ')') {
      out.push_back({c == '(' ? Token::kOpen : Token::kClose, {}});
      ++i;
    } else if (c == '[' || c == '\'') {
      const size_t end = s.find(c == '[' ? ']' : '\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.push_back({c == '[' ? Token::kField : Token::kValue, std::string(s.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else {
      size_t end = i;
      while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end])) && s[end] != '(' && s[end] != ')' &&
             s[end] != '[' && s[end] != '\'') {
        ++end;
      }
      std::string word(s.substr(i, end - i));
      for (char& w : word) w = static_cast<char>(std::toupper(static_cast<unsigned char>(w)));
      out.push_back({Token::kWord, std::move(word)});
      i = end;
    }
  }
  return out;
}

// A parsed filter: a group of items joined by connectors; an item is a condition or a group.
struct Node {
  bool group = false;
  // Condition: field, operator word, value (hasValue false for IS_EMPTY and the like).
  std::string field, op, value;
  bool hasValue = false;
  // Group.
  std::vector<std::unique_ptr<Node>> items;
  bool hasAnd = false, hasOr = false;
};

class Parser {
 public:
  explicit Parser(const std::vector<Token>& t) : t_(t) {}
  std::unique_ptr<Node> Whole() {
    auto g = Group();
    if (!g || at_ != t_.size()) return nullptr;
    return g;
  }

 private:
  bool IsConnector(size_t i) const {
    return i < t_.size() && t_[i].kind == Token::kWord && (t_[i].text == "AND" || t_[i].text == "OR");
  }
  std::unique_ptr<Node> Group() {
    auto g = std::make_unique<Node>();
    g->group = true;
    for (;;) {
      auto item = Item();
      if (!item) return nullptr;
      g->items.push_back(std::move(item));
      if (!IsConnector(at_)) return g;
      (t_[at_].text == "AND" ? g->hasAnd : g->hasOr) = true;
      ++at_;
    }
  }
  std::unique_ptr<Node> Item() {
    if (at_ >= t_.size() || ++depth_ > 32) return nullptr;
    if (t_[at_].kind == Token::kOpen) {
      ++at_;
      auto g = Group();
      if (!g || at_ >= t_.size() || t_[at_].kind != Token::kClose) return nullptr;
      ++at_;
      --depth_;
      return g;
    }
    if (t_[at_].kind != Token::kField || at_ + 1 >= t_.size() || t_[at_ + 1].kind != Token::kWord) return nullptr;
    auto c = std::make_unique<Node>();
    c->field = t_[at_].text;
    c->op = t_[at_ + 1].text;
    at_ += 2;
    if (at_ < t_.size() && (t_[at_].kind == Token::kValue || (t_[at_].kind == Token::kWord && !IsConnector(at_)))) {
      c->value = t_[at_].text;
      c->hasValue = true;
      ++at_;
    }
    --depth_;
    return c;
  }
  const std::vector<Token>& t_;
  size_t at_ = 0;
  int depth_ = 0;
};

// The server form of one condition; nullopt when the server language cannot say it.
std::optional<std::string> Condition(const Node& c) {
  const char* display = QueryDisplayName(c.field);
  if (display == nullptr || c.value.find('"') != std::string::npos) return std::nullopt;
  std::string value = c.value;
  if (std::string_view(display) == "Public/Private") {
    std::string upper = value;
    for (char& u : upper) u = static_cast<char>(std::toupper(static_cast<unsigned char>(u)));
    if (upper == "TRUE") value = "Private";
    else if (upper == "FALSE") value = "Public";
  }
  const std::string name = "\"" + std::string(display) + "\"";
  const std::string quoted = "\"" + value + "\"";
  struct Op {
    const char* word;
    const char* server;
    bool takesValue;
  };
  static constexpr Op kOps[] = {{"EQ", "=", true},          {"IS", "=", true},
                                {"LE", "<=", true},         {"GE", ">=", true},
                                {"NE", "<>", true},         {"LT", "<", true},
                                {"GT", ">", true},          {"CONTAINS", "CONTAINS", true},
                                {"DOES_NOT_CONTAIN", "!CONTAINS", true}, {"IS_EMPTY", "BLANK", false},
                                {"IS_NOT_EMPTY", "!BLANK", false},       {"STARTS_WITH", "=", true}};
  for (const Op& op : kOps) {
    if (c.op != op.word) continue;
    if (op.takesValue != c.hasValue) return std::nullopt;
    if (!op.takesValue) return name + " " + op.server;
    return name + " " + op.server + " " + quoted + (c.op == "STARTS_WITH" ? "*" : "");
  }
  return std::nullopt;
}

// The query text of a group: nullopt when the query would be narrower than the filter. dropAllowed: the group
// and every group around it are joined by AND alone, so leaving a condition out only widens the set.
std::optional<std::string> Emit(const Node& g, bool dropAllowed, bool& dropped) {
  // A group that joins with both AND and OR leans on a precedence the server and the filter may not share.
  if (g.hasAnd && g.hasOr) return std::nullopt;
  const bool canDrop = dropAllowed && !g.hasOr;
  std::vector<std::string> parts;
  for (const auto& item : g.items) {
    std::optional<std::string> text;
    if (item->group) {
      text = Emit(*item, canDrop, dropped);
      if (!text) return std::nullopt;
      if (text->empty()) continue;
      text = "(" + *text + ")";
    } else {
      text = Condition(*item);
      if (!text) {
        if (!canDrop) return std::nullopt;
        dropped = true;
        continue;
      }
    }
    parts.push_back(std::move(*text));
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : (g.hasOr ? " OR " : " AND ")) + p;
  return out;
}

}  // namespace

const char* QueryDisplayName(std::string_view field) {
  for (const DisplayName& d : kDisplayNames) {
    if (field == d.field) return d.display;
  }
  return nullptr;
}

LookupQuery BuildLookupQuery(std::string_view filterText) {
  LookupQuery none;
  // A control character (a NUL above all) or a byte outside ASCII cannot travel in the server's query text: no
  // query, so every record is read and the filter is applied here, never a narrower set.
  for (unsigned char c : filterText)
    if ((c < 0x20 && c != '\t') || c >= 0x80) return none;
  auto tokens = Tokens(filterText);
  if (!tokens || tokens->empty()) return none;
  auto root = Parser(*tokens).Whole();
  if (!root) return none;
  bool dropped = false;
  auto text = Emit(*root, true, dropped);
  if (!text || text->empty()) return none;
  LookupQuery q;
  q.text = "(" + *text + ")";
  if (q.text.size() > kMaxLookupQuery) return none;
  q.result = dropped ? 1 : 2;
  return q;
}

}  // namespace translator::act
