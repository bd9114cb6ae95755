/*
 * Turns the authority's error answers into bounded text for messages. A body becomes an
 * AcmeProblem when it is a JSON object with a type or a detail, and is otherwise kept as plain
 * detail text; describe then joins the parts. Strings taken from the JSON go through memberText
 * and so through plainText, which means the fields hold no ASCII control characters before
 * describe adds its own line breaks.
 */
#include "certs/acme_problem.hpp"

#include <boost/json/value.hpp>

#include "certs/acme_json.hpp"

namespace onesite::certs {

namespace {

namespace json = boost::json;

// Bounds on what of a problem reaches an error text.
constexpr std::size_t kTextLimit = 1024;
constexpr std::size_t kSubproblemLimit = 20;

std::string memberText(const json::object& object, std::string_view name) {
  const json::string* value = stringMember(object, name);
  return value != nullptr ? plainText(*value) : std::string();
}

std::string identifierText(const json::object& problem) {
  const json::object* identifier = objectMember(problem, "identifier");
  if (identifier == nullptr) return {};
  std::string type = memberText(*identifier, "type");
  std::string value = memberText(*identifier, "value");
  if (type.empty() && value.empty()) return {};
  return type.empty() ? value : type + " " + value;
}

// Only text is folded to lower case, so the suffix must be given in lower case already.
bool endsWithNoCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::string plainText(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kTextLimit));
  for (char c : text) {
    if (out.size() == kTextLimit) {
      // Cut before a partial UTF-8 sequence.
      while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xc0) == 0x80) out.pop_back();
      // After the continuation bytes their lead byte goes too, so the cut leaves no half
      // character; with the dots a text is at most 1027 bytes.
      if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xc0) out.pop_back();
      out += "...";
      break;
    }
    auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7f ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  std::size_t start = out.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : out.substr(start);
}

AcmeProblem readProblem(const json::object& document) {
  AcmeProblem problem;
  if (const json::value* status = document.if_contains("status"); status != nullptr && status->is_int64()) {
    std::int64_t value = status->get_int64();
    // A number out of range leaves the status at 0, which describe treats as no status.
    if (value > 0 && value < 1000) problem.status = static_cast<int>(value);
  }
  problem.type = memberText(document, "type");
  problem.detail = memberText(document, "detail");
  if (const json::array* subproblems = arrayMember(document, "subproblems")) {
    for (const json::value& item : *subproblems) {
      const json::object* sub = item.if_object();
      if (sub == nullptr) continue;
      // Items that are not objects are skipped above and do not use up the limit.
      if (problem.subproblems.size() == kSubproblemLimit) break;
      problem.subproblems.push_back({memberText(*sub, "type"), identifierText(*sub), memberText(*sub, "detail")});
    }
  }
  return problem;
}

AcmeProblem readProblem(int status, std::string_view body) {
  AcmeProblem problem;
  if (std::optional<json::object> document = parseJsonObject(body)) {
    problem = readProblem(*document);
    if (!problem.type.empty() || !problem.detail.empty()) {
      // The status of the response replaces whatever number the document gave.
      problem.status = status;
      return problem;
    }
  }
  // Drops what a document without type and detail may have filled in, such as subproblems, so that
  // only the body's text is reported.
  problem = AcmeProblem{};
  problem.status = status;
  problem.detail = plainText(body);
  return problem;
}

// Separators appear only between parts that exist: status 0 with a detail alone gives just the
// detail, without a leading colon.
std::string describe(const AcmeProblem& problem) {
  std::string text;
  if (problem.status > 0) text = "HTTP " + std::to_string(problem.status);
  if (!problem.type.empty()) text += (text.empty() ? "" : " ") + problem.type;
  if (!problem.detail.empty()) text += (text.empty() ? "" : ": ") + problem.detail;
  for (const AcmeProblem::Subproblem& sub : problem.subproblems) {
    text += '\n';
    text += sub.type.empty() ? "subproblem" : sub.type;
    if (!sub.identifier.empty()) text += " (" + sub.identifier + ")";
    if (!sub.detail.empty()) text += ": " + sub.detail;
  }
  return text;
}

bool isBadNonce(const AcmeProblem& problem) { return endsWithNoCase(problem.type, ":badnonce"); }

}  // namespace onesite::certs
