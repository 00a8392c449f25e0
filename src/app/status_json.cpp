#include "app/status_json.h"

#include <string>

namespace pixmora {

nlohmann::ordered_json statusJson(const Status& record) {
  nlohmann::ordered_json json;
  json["stage"] = std::string(stageName(record.Stage));
  json["error"] = record.Error;
  json["downloadedFiles"] = record.DownloadedFiles;
  json["totalFiles"] = record.TotalFiles;
  json["downloadedBytes"] = record.DownloadedBytes;
  json["totalBytes"] = record.TotalBytes;
  return json;
}

}  // namespace pixmora
