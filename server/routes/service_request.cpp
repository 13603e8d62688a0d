#include "server/routes/service_request.h"

#include <strings.h>

#include <nlohmann/json.hpp>

namespace kivo {

std::string_view ServiceRequest::path() const {
  return std::string_view(target).substr(0, target.find('?'));
}

std::string_view ServiceRequest::query() const {
  const std::size_t mark = target.find('?');
  return mark == std::string::npos ? std::string_view() : std::string_view(target).substr(mark + 1);
}

std::optional<std::string> ServiceRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0)
      return value;
  return std::nullopt;
}

ServiceAnswer ServiceAnswer::json(std::string body, int status) {
  ServiceAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

ServiceAnswer ServiceAnswer::failure(const ServiceError& error) {
  nlohmann::ordered_json body{{"error", error.code()}};
  if (error.serverTime()) body["serverTime"] = *error.serverTime();
  ServiceAnswer answer = json(body.dump(), error.status());
  if (error.retryAfter())
    answer.headers.emplace_back("Retry-After", std::to_string(*error.retryAfter()));
  return answer;
}

}  // namespace kivo
