#include <string>
#include <string_view>

#include "transport/json_text.hpp"

namespace libzor {

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return {};
  if (secret.size() <= 8) return "****";
  return "****" + std::string(secret.substr(secret.size() - 4));
}

std::string MaskUrlPassword(std::string_view url) {
  // The user information ends at the last '@' before the path; its password follows the first ':'.
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t path = url.find('/', start);
  const std::string_view authority = url.substr(start, path == std::string_view::npos ? url.npos : path - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string masked(url.substr(0, start + colon + 1));
  masked += MaskSecret(authority.substr(colon + 1, at - colon - 1));
  masked += url.substr(start + at);
  return masked;
}

}  // namespace libzor
