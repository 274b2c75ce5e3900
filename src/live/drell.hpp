// The chain-status feed: the status file that another program keeps, read
// from its end, and the JSON records pushed to browsers.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "live/hub.hpp"

namespace ostrivo {

// The path of the status file that another program keeps.
inline const std::string kChainStatusFile = "c:/tmp/chain.txt";

struct DrellBlockInfo {
  std::string Hash;
  std::uint32_t Height = 0;
  std::int64_t Time = 0;
  std::string Host;
  std::uint32_t Size = 0;
  std::string Parent;
};

// The chain-status record. DataContent is unset (JSON null) before the first load.
struct DrellChainRecord {
  std::string DataType;
  std::optional<std::vector<DrellBlockInfo>> DataContent;
};

// The clock tick and any other one-number message.
struct InfoTick {
  std::string DataType;
  std::int64_t DataContent = 0;
};

void to_json(nlohmann::ordered_json& j, const DrellBlockInfo& b);
void to_json(nlohmann::ordered_json& j, const DrellChainRecord& r);
void to_json(nlohmann::ordered_json& j, const InfoTick& t);

// The line `index` lines before the last one (0 is the last), and whether
// the file has it. Carriage returns are dropped; a line feed that is the
// file's very last byte stays in the last line.
std::pair<std::string, bool> lastLineOf(const std::string& filepath, int index);

// Appends the block that a line describes ("|"-separated, at least six
// fields) to `record`; a line with fewer fields adds nothing.
void parseChainLine(const std::string& line, DrellChainRecord& record);

// Rebuilds the chain-status record from the last 72 lines of the file and
// puts it in place as a whole.
void loadChainStatus(const std::string& filepath);

// The current chain-status record as one JSON message.
std::string chainStatusMessage();
// The same, framed once per load for every client the hub greets with it.
Message chainStatusFrame();

}  // namespace ostrivo
