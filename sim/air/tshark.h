// Test helper: runs the tshark dissector on a capture file and returns the fields it
// reads and the expert findings (malformed packets, warnings) it reports.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace sim::air {

struct ExpertFinding {
  std::string severity;  // "Error", "Warning", "Note" or "Chat"
  std::string text;      // the summary line as tshark prints it
};

class Tshark {
 public:
  // True when a tshark program is on PATH.
  static bool Available() { return Run("command -v tshark >/dev/null 2>&1 && echo yes") == "yes\n"; }

  // One row per packet, one column per field; a field that occurs several times in a
  // packet has its values joined by ','.
  static std::vector<std::vector<std::string>> Fields(const std::string& pcap, const std::vector<std::string>& fields,
                                                      const std::string& filter = "") {
    std::string cmd = "tshark -n -r " + Quote(pcap) + " -T fields -E separator='|' -E occurrence=a -E aggregator=,";
    for (const auto& f : fields) cmd += " -e " + Quote(f);
    if (!filter.empty()) cmd += " -Y " + Quote(filter);
    cmd += " 2>/dev/null";
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : Lines(Run(cmd))) rows.push_back(Split(line, '|', fields.size()));
    return rows;
  }

  // The findings of "-z expert" of severity warning and error (malformed packets are
  // errors).
  static std::vector<ExpertFinding> Problems(const std::string& pcap) {
    std::vector<ExpertFinding> out;
    for (const auto& f : Expert(pcap))
      if (f.severity == "Error" || f.severity == "Warning") out.push_back(f);
    return out;
  }

  static std::vector<ExpertFinding> Expert(const std::string& pcap) {
    std::string text = Run("tshark -n -q -r " + Quote(pcap) + " -z expert 2>/dev/null");
    std::vector<ExpertFinding> out;
    std::string severity;
    for (const std::string& line : Lines(text)) {
      if (line.rfind("Errors (", 0) == 0) severity = "Error";
      else if (line.rfind("Warns (", 0) == 0) severity = "Warning";
      else if (line.rfind("Notes (", 0) == 0) severity = "Note";
      else if (line.rfind("Chats (", 0) == 0) severity = "Chat";
      else if (!severity.empty() && line.find_first_not_of(' ') != std::string::npos) {
        size_t p = line.find_first_not_of(' ');
        if (p != std::string::npos && line[p] >= '0' && line[p] <= '9') out.push_back({severity, line.substr(p)});
      }
    }
    return out;
  }

  static std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }

 private:
  static std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  static std::vector<std::string> Split(const std::string& line, char sep, size_t count) {
    std::vector<std::string> cols;
    size_t start = 0;
    while (true) {
      size_t end = line.find(sep, start);
      if (end == std::string::npos) {
        cols.push_back(line.substr(start));
        break;
      }
      cols.push_back(line.substr(start, end - start));
      start = end + 1;
    }
    cols.resize(count);
    return cols;
  }
};

}  // namespace sim::air
