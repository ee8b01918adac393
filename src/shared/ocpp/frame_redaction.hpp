#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolbox/json.hpp"

// Frames carry secrets: the value of the configuration key AuthorizationKey (the station's
// password towards the central system, in a ChangeConfiguration request or a GetConfiguration
// answer) and passwords in URLs (the locations of diagnostics, log and firmware requests). The
// layer's log lines show frames, their text forms and the failures they caused with those
// secrets masked; the frames exchanged with the peer are never changed.
namespace dcf::ocpp {

using toolbox::Json;

// The secrets that one frame holds, found by its structure: in every object whose "key" is
// AuthorizationKey (in any letter case) the member "value" becomes log::kSecretMask, and every
// text that carries a URL becomes what log::mask_secrets makes of it.
class FrameSecrets {
 public:
  FrameSecrets() = default;
  // The secrets of a parsed frame, or of a payload alone.
  explicit FrameSecrets(const Json& value);
  // The secrets of a frame's text. A text that may hold a secret but is no JSON has none that
  // its structure shows; mask() then masks what its text alone shows.
  static FrameSecrets of_text(std::string_view text);

  bool empty() const { return _replacements.empty() && !_unparsed; }
  void merge(const FrameSecrets& other);

  // The text (a frame text, a text form, a failure's description) with each secret masked in
  // every form in which the frame's writer and the printed forms show it, also quoted within
  // one another (a frame text inside a failure's details).
  std::string mask(std::string_view text) const;
  // The value with the secrets masked by its structure, and in each of its texts as above.
  Json mask_value(const Json& value) const;

 private:
  void add_secret(const Json& value);
  void add_url(const std::string& text, const std::string& masked);
  void collect(const Json& value);
  static bool holds_key(const Json& object);

  // What each form of a secret becomes, the longest first.
  std::vector<std::pair<std::string, std::string>> _replacements;
  bool _unparsed = false;
};

// A frame's text as log lines show it: the text itself when it cannot hold a secret; otherwise
// the frame written again with its secrets masked (a text that is no JSON masked by what its
// text shows).
std::string redact_frame_text(std::string_view text);

// The most bytes of a frame, a text form or a failure's text that a log line or the details of an
// error answer quote: a frame of hundreds of kilobytes (a huge id tag, a deep array) is shown by
// its start and its size, and costs no more than a short one.
inline constexpr std::size_t QUOTED_TEXT_LIMIT = 4096;

// The one rule for every text from a peer that an answer or a log line quotes: `text` when it
// holds at most `limit` bytes; else its start (cut at a character's boundary) followed by
// "... (<size> bytes)", at most `limit` bytes in all, so that an excerpt is never cut again.
// Secrets are masked before a text is cut.
std::string excerpt(std::string_view text, std::size_t limit = QUOTED_TEXT_LIMIT);

// The value with every text in it, at any depth, cut as excerpt() cuts it.
Json excerpt_texts(Json value);

}  // namespace dcf::ocpp
