/*
 * Builds the route table of serve and the helpers its answers share. Each operation route reads
 * and checks the JSON body first, then authenticates the caller to a runtime and partition, binds
 * that partition into the body's meta, and turns the runtime call's result into a compact JSON
 * 200, an empty 204 or an error envelope. Anything thrown along the way is caught by
 * answer_or_internal, written as one line on standard error and answered as an internal failure.
 * Every error passes through error_response, which cuts the message and picks the status from the
 * code. log_unsuccessful is installed as the router's observer, so each answer of 400 or more
 * leaves a log line.
 */
#include "server/http.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include "base/text.h"
#include "contract/resources.h"

namespace halvex::server::http {

namespace {

// Lowercases ASCII letters only and leaves every other byte as it is, so "Application/JSON"
// becomes "application/json".
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strips spaces and tabs at the two ends only, so "application/ json" keeps its inner space and
// later fails is_token.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // Refuses control bytes, space, DEL, every byte above 127 and each listed separator, so "json
    // " and "vnd.x;y" are not tokens.
    if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

HttpResponse json_ok(int status, std::string body) { return HttpResponse::json(status, std::move(body)); }

// An operation route: body, then credentials and runtime, then the granted
// partition and a request id written into the body's meta, then the
// operation; its answer is written compact, its error as an envelope.
template <class Body>
contract::RequestMeta& meta_of(Body& body) {
  // The bare RequestMeta taken by the list routes is its own meta. Every other body type must have
  // a `meta` member, or this template does not compile for it.
  if constexpr (std::is_same_v<Body, contract::RequestMeta>) {
    return body;  // the list routes take a bare meta
  } else {
    return body.meta;
  }
}

template <class T>
HttpResponse answer_of(T& value) {
  return json_ok(200, contract::to_json_compact(value));
}

// The opening of the partition (its recovery included) is inside the
// answer too: what it throws is answered as any operation's throw, without
// a request id, as the meta is bound only once the partition is granted.
template <class Body, class Op>
Handler operation(const AppState& state, Op op) {
  // The handler holds its own copies of `state` and `op`. The body is checked before any
  // credential, so a bad content type or a bad body is refused without authenticating.
  return [state, op](HttpRequest& req) -> HttpResponse {
    auto body = json_body<Body>(req);
    if (!body.ok()) return error_response(body.error());
    // Stays empty until the meta is bound. A throw from authentication or from opening the
    // partition is reported without an id, while a throw from `op` carries it, because
    // answer_or_internal reads it by reference when it catches.
    std::optional<std::string> request_id;
    return answer_or_internal(
        [&]() -> HttpResponse {
          auto granted = authenticated_runtime(state, req);
          if (!granted.ok()) return error_response(granted.error());
          bind_meta(meta_of(body.value()), granted->partition);
          // Read after bind_meta, so the logged id is the one the bound meta holds.
          request_id = meta_of(body.value()).request_id;
          auto answer = op(*granted->runtime, body.value(), req);
          // A runtime error becomes an envelope here, so its code decides the HTTP status in
          // error_response.
          if (!answer.ok()) return error_response(answer.error().to_envelope());
          // An operation that returns RuntimeResult<void> has no value to send and answers 204
          // with no body. Any other result is serialized.
          if constexpr (std::is_same_v<std::decay_t<decltype(answer)>, RuntimeResult<void>>) {
            return HttpResponse::empty(204);
          } else {
            return answer_of(answer.value());
          }
        },
        request_id);
  };
}

HttpResponse health(HttpRequest&) {
  // A fixed body that needs no credentials and no runtime.
  return json_ok(200, R"({"protocol_version":"1.3","status":"alive","version":"1.3.1"})");
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  // Parameters after ';' are dropped first, so "application/json; charset=utf-8" passes.
  std::string_view media = value.substr(0, value.find(';'));
  media = trim_ows(media);
  size_t slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type = lower(media.substr(0, slash));
  std::string subtype = lower(media.substr(slash + 1));
  if (!is_token(type) || !is_token(subtype)) return false;
  if (type != "application") return false;
  // "Application/Problem+JSON" gives subtype "problem+json", which is longer than 5 and ends in
  // "+json", so it passes. A bare "+json" fails the length test.
  return subtype == "json" || (subtype.size() > 5 && subtype.compare(subtype.size() - 5, 5, "+json") == 0);
}

contract::ErrorEnvelope body_rejected(std::string_view reason) {
  return contract::ErrorEnvelope{contract::ErrorCode::InvalidArgument,
                                 "request body rejected: " + std::string(reason), false, std::nullopt, std::nullopt};
}

HttpResponse answer_or_internal(const std::function<HttpResponse()>& answer,
                                const std::optional<std::string>& request_id) {
  try {
    // catch (...) also takes exceptions that do not derive from std::exception; thrown_text turns
    // the current exception into text.
    return answer();
  } catch (...) {
    const RuntimeError failure = runtime::thrown_failure(runtime::thrown_text(std::current_exception()), request_id);
    const std::string line = "[halvex] " + failure.message + "\n";
    // One write keeps concurrent lines whole.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    // The log line carries the whole failure message, while the answer's copy is cut by
    // error_response.
    return error_response(failure.to_envelope());
  }
}

HttpResponse error_response(const contract::ErrorEnvelope& envelope) {
  // A message that quotes what came in stays small whatever came in.
  contract::ErrorEnvelope cut = envelope;
  // Works on a copy, so the caller's envelope keeps its full message.
  cut.message = base::cut_input(envelope.message, base::kErrorTextChars);
  return json_ok(contract::http_status(cut.code), contract::to_json_compact(cut));
}

namespace {

// Stands for a method or path that a malformed or late head did not give.
constexpr std::string_view kNotGiven = "-";

// A method or path as a log line shows it: every byte other than printable
// ASCII percent-encoded, so that nothing a client sends can end a line,
// forge one or reach a terminal as a control character; "%" itself too, so
// that the line decodes back to the bytes that came.
std::string loggable(std::string_view text) {
  // An empty method or path is logged as kNotGiven rather than as nothing.
  if (text.empty()) return std::string(kNotGiven);
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A head may be 64 KiB: its line keeps the first bytes, "..." for the rest.
  constexpr size_t kLoggedBytes = 256;
  const bool cut = text.size() > kLoggedBytes;
  // The limit counts input bytes before encoding, so a logged field can reach three times 256
  // characters plus "...".
  if (cut) text = text.substr(0, kLoggedBytes);
  std::string out;
  for (unsigned char c : text) {
    // Space and DEL fall outside the kept range: path "/a b" logs as "/a%20b" and a newline as
    // "%0A".
    if (c > ' ' && c < 0x7f && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      // The high and low four bits index kHex, so byte 0x0A gives "%0A".
      out += {'%', kHex[c >> 4], kHex[c & 0xf]};
    }
  }
  if (cut) out += "...";
  return out;
}

}  // namespace

void log_unsuccessful(const HttpRequest& request, const HttpResponse& response) {
  // Only 4xx and 5xx answers are logged; every lower status leaves no line.
  if (response.status < 400) return;
  std::string line = "[halvex] " + loggable(request.method) + " " + loggable(request.path) + " -> " +
                     std::to_string(response.status) + "\n";
  // One write keeps concurrent lines whole.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

namespace {

using contract::RequestMeta;

// Health, and the capability report as readiness and as it is.
void add_status_routes(Router& router, const AppState& state) {
  router.add("GET", "/health", health);
  // Both status routes share this lambda and the same authentication. Neither has a body or meta,
  // so a throw is answered without a request id.
  auto report = [state](HttpRequest& req, bool readiness) {
    return answer_or_internal(
        [&] {
          auto granted = authenticated_runtime(state, req);
          if (!granted.ok()) return error_response(granted.error());
          contract::Capabilities caps = granted->runtime->capabilities();
          // Only /ready turns a runtime that is not Ready into 503. /capabilities answers 200 with
          // the same report whatever its readiness.
          int status = readiness && caps.readiness != contract::Readiness::Ready ? 503 : 200;
          return json_ok(status, contract::to_json_compact(caps));
        },
        std::nullopt);
  };
  router.add("GET", "/ready", [report](HttpRequest& req) { return report(req, true); });
  router.add("GET", "/capabilities", [report](HttpRequest& req) { return report(req, false); });
}

void add_search_routes(Router& router, const AppState& state) {
  // Search and assemble hand the whole body to the runtime, meta included.
  router.add("POST", "/api/v1/search", operation<contract::SearchRequest>(state, [](ContextRuntime& rt, auto& b, HttpRequest&) {
               return rt.search(b);
             }));
  router.add("POST", "/api/v1/assemble", operation<contract::ContextRequest>(state, [](ContextRuntime& rt, auto& b, HttpRequest&) {
               return rt.assemble(b);
             }));
}

void add_resource_routes(Router& router, const AppState& state) {
  router.add("POST", "/api/v1/resources/register",
             operation<contract::ResourceCommand>(state, [](ContextRuntime& rt, auto& b, HttpRequest&) {
               return rt.register_resource(b.meta, b.resource);
             }));
  router.add("POST", "/api/v1/resources/:id/sync",
             operation<contract::ResourceSyncCommand>(state, [](ContextRuntime& rt, auto& b, HttpRequest& req) {
               // params[0] is the ":id" segment, percent-decoded and checked as UTF-8 by the
               // router before the handler runs. The resource id comes from the URL, not from the
               // body.
               return rt.sync_resource(b.meta, req.params[0], b.content_digest, b.revision);
             }));
  router.add("POST", "/api/v1/resources/:id/status",
             operation<contract::ResourceQuery>(state, [](ContextRuntime& rt, auto& b, HttpRequest& req) {
               return rt.resource_status(b.meta, req.params[0]);
             }));
  router.add("POST", "/api/v1/resources/:id/remove",
             operation<contract::ResourceQuery>(state, [](ContextRuntime& rt, auto& b, HttpRequest& req) {
               return rt.remove_resource(b.meta, req.params[0]);
             }));
}

void add_memory_routes(Router& router, const AppState& state) {
  router.add("POST", "/api/v1/memories/propose",
             operation<contract::MemoryProposal>(state, [](ContextRuntime& rt, auto& b, HttpRequest&) {
               return rt.propose_memory(b);
             }));
  router.add("POST", "/api/v1/memories/:id/apply",
             operation<contract::ApplyMemory>(state, [](ContextRuntime& rt, auto& b, HttpRequest& req) {
               return rt.apply_memory(b.meta, req.params[0], b.expected_revision, b.user_confirmed);
             }));
  router.add("POST", "/api/v1/memories/:id/archive",
             operation<contract::MemoryTransition>(state, [](ContextRuntime& rt, auto& b, HttpRequest& req) {
               return rt.archive_memory(b.meta, req.params[0], b.expected_revision);
             }));
  router.add("POST", "/api/v1/memories/:id/delete",
             operation<contract::MemoryTransition>(state, [](ContextRuntime& rt, auto& b, HttpRequest& req) {
               return rt.delete_memory(b.meta, req.params[0], b.expected_revision);
             }));
  // The list routes take a bare RequestMeta as their body.
  router.add("POST", "/api/v1/memories/list", operation<RequestMeta>(state, [](ContextRuntime& rt, auto& b, HttpRequest&) {
               return rt.list_memories(b);
             }));
  router.add("POST", "/api/v1/memories/get",
             operation<contract::MemoryGetRequest>(state, [](ContextRuntime& rt, auto& b, HttpRequest&) {
               return rt.get_memory(b.meta, b.memory_id);
             }));
}

// Episodes, and the outcomes and uses recorded against them.
void add_episode_routes(Router& router, const AppState& state) {
  router.add("POST", "/api/v1/episodes/commit",
             operation<contract::EpisodeCommand>(state, [](ContextRuntime& rt, auto& b, HttpRequest&) {
               return rt.commit_episode(b);
             }));
  router.add("POST", "/api/v1/outcomes/record",
             operation<contract::OutcomeCommand>(state, [](ContextRuntime& rt, auto& b, HttpRequest&) {
               return rt.record_outcome(b);
             }));
  router.add("POST", "/api/v1/outcomes/list", operation<RequestMeta>(state, [](ContextRuntime& rt, auto& b, HttpRequest&) {
               return rt.list_outcomes(b);
             }));
  router.add("POST", "/api/v1/uses/record",
             operation<contract::UseCommand>(state, [](ContextRuntime& rt, auto& b, HttpRequest&) {
               return rt.record_use(b);
             }));
  router.add("POST", "/api/v1/uses/list", operation<RequestMeta>(state, [](ContextRuntime& rt, auto& b, HttpRequest&) {
               return rt.list_uses(b);
             }));
}

void add_skill_routes(Router& router, const AppState& state) {
  router.add("POST", "/api/v1/skills/project",
             operation<contract::SkillProjectionCommand>(state, [](ContextRuntime& rt, auto& b, HttpRequest&) {
               return rt.project_skill(b);
             }));
  router.add("POST", "/api/v1/skills/candidates/propose",
             operation<contract::SkillCandidateProposal>(state, [](ContextRuntime& rt, auto& b, HttpRequest&) {
               return rt.propose_skill_candidate(b);
             }));
  router.add("POST", "/api/v1/skills/candidates/evaluate",
             operation<contract::EvalCommand>(state, [](ContextRuntime& rt, auto& b, HttpRequest&) {
               return rt.record_skill_evaluation(b);
             }));
  router.add("POST", "/api/v1/skills/candidates/list",
             operation<RequestMeta>(state, [](ContextRuntime& rt, auto& b, HttpRequest&) {
               return rt.list_skill_candidates(b);
             }));
  router.add("POST", "/api/v1/skills/candidates/:id/approve",
             operation<contract::SkillDecisionCommand>(state, [](ContextRuntime& rt, auto& b, HttpRequest& req) {
               // Approve and reject share one body type and one runtime call, and differ only in
               // the last argument.
               return rt.decide_skill_candidate(b.meta, req.params[0], b.expected_revision, b.user_confirmed, true);
             }));
  router.add("POST", "/api/v1/skills/candidates/:id/reject",
             operation<contract::SkillDecisionCommand>(state, [](ContextRuntime& rt, auto& b, HttpRequest& req) {
               return rt.decide_skill_candidate(b.meta, req.params[0], b.expected_revision, b.user_confirmed, false);
             }));
}

}  // namespace

void add_routes(Router& router, const AppState& state) {
  // Registration order does not change matching here: no two patterns with the same number of
  // segments match the same path.
  add_status_routes(router, state);
  add_search_routes(router, state);
  add_resource_routes(router, state);
  add_memory_routes(router, state);
  add_episode_routes(router, state);
  add_skill_routes(router, state);
  // /shutdown skips `operation`. It reads no body and opens no runtime, and a failed
  // authentication's text becomes an Unauthenticated envelope.
  router.add("POST", "/shutdown", [state](HttpRequest& req) {
    auto key = state.authenticate(req);
    if (!key.ok()) {
      return error_response(contract::ErrorEnvelope{contract::ErrorCode::Unauthenticated, key.error(), false,
                                                    std::nullopt, std::nullopt});
    }
    // Answers 202 at once; the shutdown itself is left to whatever waits on state.shutdown.
    state.shutdown->notify_waiters();
    return HttpResponse::empty(202);
  });
  // Set after every route is added; the router passes each of its answers to log_unsuccessful.
  router.set_observer(log_unsuccessful);
}

}  // namespace halvex::server::http
