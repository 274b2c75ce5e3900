// Download lists: the files of a product's download directory written as two
// HTML fragments, en.txt and en_right.txt, into a part directory that holds
// the marker download.txt. Rewritten only when the download directory changed.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace ostrivo {

// An entry of a download directory, links followed.
using DownloadEntry = DirEntry;

// Writes the fragments for part directory dst from download directory src;
// product is the product name used in the links.
void generateDownloadList(const std::string& src, const std::string& dst, const std::string& product);

// Removes dated files older than the cutoff, keeping the two newest of each family.
void pruneOldDownloads(const std::string& src);

// Newest first.
void sortDownloads(std::vector<DownloadEntry>& files);

// "1024B", "1.5K", "1024.0K", "5.0M".
std::string fileSizeText(std::int64_t x);

// For the dated name <base>-<code><ext>: true with the family <base><ext>
// and the six-character code.
bool datedName(const std::string& name, std::string& family, std::string& code);

// desc/ look-up order for a file name: the whole name, the name up to each
// "-" from the last to the first, the name without its extension.
std::vector<std::string> descriptionKeys(const std::string& name);

// The icon markup for a file name.
std::string downloadIcons(const std::string& name);

// "250802": the local date 30 days before now.
std::string pruneCutoff(std::time_t now);

}  // namespace ostrivo
