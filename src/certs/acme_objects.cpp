/*
 * Turns the bodies of directory, order and authorization responses into plain structs, and reports
 * a body it cannot use as a failure value. Each reader parses the whole body first, then copies
 * members out through type checks, so a caller gets either a filled struct or the reason.
 * Directory and order readers reject the whole body over a wrongly typed string or URL list,
 * whereas the authorization reader drops single challenges it cannot use. Nothing is kept between
 * calls.
 */
#include "certs/acme_objects.hpp"

#include "certs/cert_errors.hpp"

#include <boost/json/value.hpp>

#include "certs/acme_json.hpp"

namespace onesite::certs {

namespace {

namespace json = boost::json;

// More authorisations or challenges than any order for one name has.
constexpr std::size_t kListLimit = 100;

// A member that must be a string when present; false when it is of another
// type. Absent leaves `out` empty.
bool optionalString(const json::object& object, std::string_view name, std::string& out) {
  // Absent and empty strings look alike to the caller, so readers that need a member test it for
  // emptiness afterwards.
  const json::value* value = object.if_contains(name);
  if (value == nullptr) return true;
  const json::string* text = value->if_string();
  if (text == nullptr) return false;
  out.assign(text->data(), text->size());
  return true;
}

// Tokens name cache entries and challenge paths, so only what RFC 8555
// allows is taken: base64url text of a sane length.
bool isToken(std::string_view token) {
  // The empty case needs its own test, since the loop below would accept it.
  if (token.empty() || token.size() > 256) return false;
  for (char c : token) {
    // Dots, slashes and "=" padding all fail here, so "../x" is refused at its first character.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Failure unusable(std::string_view why) { return certFailure(CertError::issuance, why); }

std::string typeError(std::string_view what, std::string_view member) {
  return std::string(what) + " member \"" + std::string(member) + "\" is not a string";
}

}  // namespace

Result<AcmeDirectory> readDirectory(std::string_view body) {
  std::optional<json::object> object = parseJsonObject(body);
  if (!object) return unusable("the directory is not a JSON object");
  AcmeDirectory directory;
  // Each pair points at a field of `directory`, so the loop fills the struct directly.
  for (auto [name, out] : {std::pair<std::string_view, std::string*>{"newNonce", &directory.newNonce},
                           {"newAccount", &directory.newAccount},
                           {"newOrder", &directory.newOrder}}) {
    if (!optionalString(*object, name, *out)) return unusable(typeError("directory", name));
  }
  // Tested before newAccount, so an object with none of these members, such as {}, gets this
  // message.
  if (directory.newOrder.empty()) return unusable("the certificate authority does not support RFC 8555");
  if (directory.newAccount.empty()) return unusable("the directory names no newAccount");
  // Only the presence of termsOfService counts, not its value; a `meta` that is absent or no
  // object leaves the flag at its default.
  if (const json::object* meta = objectMember(*object, "meta"))
    directory.hasTermsOfService = meta->contains("termsOfService");
  return directory;
}

Result<AcmeOrder> readOrder(std::string_view body) {
  std::optional<json::object> object = parseJsonObject(body);
  if (!object) return unusable("the order is not a JSON object");
  AcmeOrder order;
  if (!optionalString(*object, "status", order.status) || order.status.empty())
    return unusable("the order has no status");
  for (std::string_view name : {"finalize", "certificate"}) {
    std::string& out = name == "finalize" ? order.finalize : order.certificate;
    if (!optionalString(*object, name, out)) return unusable(typeError("order", name));
  }
  // A missing list leaves the order without authorizations, but a JSON null counts as present and
  // is refused below.
  if (const json::value* list = object->if_contains("authorizations")) {
    const json::array* items = list->if_array();
    // 100 entries pass and 101 fail the whole order, because a shortened list would hide
    // authorizations from the caller.
    if (items == nullptr || items->size() > kListLimit)
      return unusable("the order's authorizations are not a list of URLs");
    for (const json::value& item : *items) {
      const json::string* url = item.if_string();
      if (url == nullptr) return unusable("the order's authorizations are not a list of URLs");
      order.authorizations.emplace_back(url->data(), url->size());
    }
  }
  // An `error` that is not an object is ignored, so the order's status still reaches the caller.
  if (const json::object* error = objectMember(*object, "error")) order.error = readProblem(*error);
  return order;
}

Result<AcmeAuthorization> readAuthorization(std::string_view body) {
  std::optional<json::object> object = parseJsonObject(body);
  if (!object) return unusable("the authorization is not a JSON object");
  AcmeAuthorization authorization;
  if (!optionalString(*object, "status", authorization.status) || authorization.status.empty())
    return unusable("the authorization has no status");
  if (const json::object* identifier = objectMember(*object, "identifier")) {
    if (!optionalString(*identifier, "value", authorization.identifier))
      return unusable(typeError("identifier", "value"));
  }
  if (const json::value* list = object->if_contains("challenges")) {
    const json::array* items = list->if_array();
    if (items == nullptr) return unusable("the authorization's challenges are not a list");
    for (const json::value& item : *items) {
      // Counts challenges kept, not items seen: skipped entries do not use up the limit, and once
      // 100 are kept the rest are dropped without a failure.
      if (authorization.challenges.size() == kListLimit) break;
      const json::object* fields = item.if_object();
      if (fields == nullptr) continue;
      AcmeChallenge challenge;
      if (!optionalString(*fields, "type", challenge.type) || !optionalString(*fields, "token", challenge.token) ||
          !optionalString(*fields, "url", challenge.url))
        continue;
      // `uri` is read only when `url` is absent or empty, and lands in the same field, so later
      // code sees one address.
      if (challenge.url.empty() && !optionalString(*fields, "uri", challenge.url)) continue;
      // Has to follow the fallback above, or challenges that give only `uri` would be lost. One
      // without a valid token is dropped whatever its type.
      if (challenge.url.empty() || !isToken(challenge.token)) continue;
      if (const json::object* error = objectMember(*fields, "error")) challenge.error = readProblem(*error);
      authorization.challenges.push_back(std::move(challenge));
    }
  }
  // The list may be empty here, as skipped challenges cause no failure; the caller has to handle
  // finding none it can use.
  return authorization;
}

}  // namespace onesite::certs
