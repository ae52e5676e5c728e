#pragma once
// What the startup session reports to the launcher about graphics discovery
// and the renderer it chose, kept as what it says rather than as text: the
// launcher turns a report into English or Russian each time it shows it, so
// a report made before the user switches the interface language reads in
// the new one. Free of platform headers.

#include <cstdint>
#include <string>

namespace vorla::launcher {

enum class DiscoveryText : uint8_t {
  kNone,  // the record's own text stands
  kCheckingSupport,
  kUnavailableOnDisplay,
  kTimedOut,
  kCancelled,
  kFailed,  // with the stage and the error
  kNativeUnavailableOnDisplay,
  kCatalogNotAdmitted,
  kNoFrontendAdapter,
  kSelectionRefused,
  kWaitingForConfigurationHandlers,
  kWorkerStopped,
  kRequestRefused,
  kWorkerNotStarted,
  kCount,
};

struct DiscoveryMessage {
  constexpr DiscoveryMessage() = default;
  constexpr DiscoveryMessage(DiscoveryText said, int32_t failed_stage = 0, int32_t failed_error = 0)
      : text(said), stage(failed_stage), error(failed_error) {}

  DiscoveryText text = DiscoveryText::kNone;
  int32_t stage = 0;  // of a failed discovery
  int32_t error = 0;

  friend bool operator==(const DiscoveryMessage&, const DiscoveryMessage&) = default;
};

// `message` in `language` (0 English, 1 Russian; English for any other);
// empty for kNone and for a text above the known ones.
std::wstring discovery_text(const DiscoveryMessage& message, uint32_t language);

// A record's text `own` as the user reads it in `language`: the text of
// `message` when it says something, else `own` as it stands.
std::wstring shown_discovery_text(const std::wstring& own, const DiscoveryMessage& message, uint32_t language);

}  // namespace vorla::launcher
