// Keeps the copy "_assets" of a ready-made page's "assets" tree up to date,
// with the "/assets/" references in scripts and style sheets pointed at the
// copy's public path.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrivo {

// Brings dst up to date with the tree src; rep replaces "/assets/" in copied
// ".js" and ".css" files. Every failure is logged, none is returned.
void relocateAssets(const std::string& src, const std::string& dst, const std::string& rep);

// Byte copy of name1 to name2; logs "copy... <name1>" on success only.
void copyAsset(const std::string& name1, const std::string& name2);

// Text copy of name1 to name2 with every oldstr replaced by newstr.
void copyReplacing(const std::string& name1, const std::string& name2, const std::string& oldstr,
                   const std::string& newstr);

// Whether a file name gets the text copy: its extension (from the last "."
// of the last element) is exactly ".js" or ".css".
bool isRewrittenAsset(std::string_view name);

// Modification time in whole milliseconds since the epoch; false when the
// entry cannot be looked at.
bool modifiedMillis(const std::string& path, std::int64_t& millis);

}  // namespace ostrivo
