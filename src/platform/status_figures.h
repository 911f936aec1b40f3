#pragma once

#include <string_view>

// The names the services' status figures are shown under, each written here once: the
// service that sets a figure and the metrics that read it (status_metrics) use these.
namespace kevrin::status_figures {

// The controller: the settings read again on SIGHUP, when and how it ended.
inline constexpr std::string_view kLastSettingsReload = "last settings reload";

// The archive generator: the newest archive, its archive folder and that folder's disk.
inline constexpr std::string_view kLastArchive = "last archive";
inline constexpr std::string_view kArchiveFolderFiles = "archive folder files";
inline constexpr std::string_view kArchiveFolderBytes = "archive folder bytes";
inline constexpr std::string_view kFreeBytes = "free bytes";
inline constexpr std::string_view kMinFreeBytes = "min free bytes";

// The nomenclature sync.
inline constexpr std::string_view kPendingRequests = "pending requests";
inline constexpr std::string_view kLastExchange = "last exchange";
inline constexpr std::string_view kResourceLocks = "resource locks";

// The packet sender.
inline constexpr std::string_view kArchivesWaiting = "archives waiting";
inline constexpr std::string_view kLastUpload = "last upload";

}  // namespace kevrin::status_figures
