// The launchd property list that the bundle carries for the daemon: well-formed, and telling launchd to run
// the bundled program at load and to keep it running.
#include <gtest/gtest.h>

#include <cctype>
#include <expected>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::helperd {
namespace {

// An element of the small XML subset property lists use; attributes are dropped and text is kept raw.
struct Element {
  std::string name;
  std::string text;
  std::vector<Element> children;
};

std::string at(std::string_view s) {
  return std::string(s.substr(0, 30));
}

void skip_space(std::string_view& s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
}

// Skips an XML declaration, a document type or a comment; false when none starts here.
bool skip_markup(std::string_view& s) {
  const std::pair<std::string_view, std::string_view> kinds[] = {
      {"<?", "?>"}, {"<!--", "-->"}, {"<!DOCTYPE", ">"}};
  for (const auto& [open, close] : kinds) {
    if (!s.starts_with(open)) continue;
    const auto end = s.find(close);
    if (end == std::string_view::npos) return false;
    s.remove_prefix(end + close.size());
    return true;
  }
  return false;
}

std::expected<Element, std::string> element(std::string_view& s) {
  if (!s.starts_with('<')) return std::unexpected("an element expected at: " + at(s));
  const auto end = s.find('>');
  if (end == std::string_view::npos) return std::unexpected("an unterminated tag at: " + at(s));
  std::string_view tag = s.substr(1, end - 1);
  s.remove_prefix(end + 1);
  const bool empty = tag.ends_with('/');
  if (empty) tag.remove_suffix(1);
  Element e{.name = std::string(tag.substr(0, tag.find(' '))), .text = {}, .children = {}};
  if (empty) return e;
  for (;;) {
    const auto lt = s.find('<');
    if (lt == std::string_view::npos) return std::unexpected("</" + e.name + "> missing");
    e.text += s.substr(0, lt);
    s.remove_prefix(lt);
    if (s.starts_with("<!--")) {
      if (!skip_markup(s)) return std::unexpected(std::string("an unterminated comment"));
    } else if (s.starts_with("</")) {
      const std::string close = "</" + e.name + ">";
      if (!s.starts_with(close)) return std::unexpected(close + " expected at: " + at(s));
      s.remove_prefix(close.size());
      return e;
    } else {
      auto child = element(s);
      if (!child) return child;
      e.children.push_back(std::move(*child));
    }
  }
}

// The root element after the prolog; nothing but white space may follow it.
std::expected<Element, std::string> read_xml(std::string_view s) {
  do skip_space(s);
  while (skip_markup(s));
  auto root = element(s);
  skip_space(s);
  if (root && !s.empty()) return std::unexpected("content after the root element: " + at(s));
  return root;
}

// A property-list dictionary: <key> elements each followed by their value, no key twice.
std::expected<std::map<std::string, Element>, std::string> entries(const Element& dict) {
  if (dict.name != "dict") return std::unexpected("<dict> expected, not <" + dict.name + ">");
  if (dict.children.size() % 2 != 0) return std::unexpected(std::string("a key without a value"));
  std::map<std::string, Element> out;
  for (std::size_t i = 0; i < dict.children.size(); i += 2) {
    const Element& key = dict.children[i];
    if (key.name != "key") return std::unexpected("<key> expected, not <" + key.name + ">");
    if (!out.emplace(key.text, dict.children[i + 1]).second) return std::unexpected("key twice: " + key.text);
  }
  return out;
}

// A value as the test compares it: the text of a <string>, <true/> or <false/>, or each string of an array.
std::string shown(const Element& value) {
  if (value.name == "string") return value.text;
  if (value.name != "array") return "<" + value.name + "/>";
  std::string out;
  for (const auto& item : value.children) out += "[" + shown(item) + "]";
  return out;
}

TEST(PlistReader, RefusesWhatIsNotWellFormed) {
  const struct {
    std::string text;
    std::string error_start;
  } cases[] = {
      {"<plist><dict></plist>", "</dict> expected"},
      {"<plist><dict>", "</dict> missing"},
      {"<plist/><plist/>", "content after the root element"},
      {"<plist><string>x</plist>", "</string> expected"},
  };
  for (const auto& c : cases) {
    const auto read = read_xml(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_TRUE(read.error().starts_with(c.error_start)) << c.text << " -> " << read.error();
  }
}

TEST(LaunchdPlist, RunsTheBundledDaemonAtLoadAndKeepsItRunning) {
  std::stringstream file;
  file << std::ifstream(ORVANTA_HELPER_PLIST).rdbuf();
  const std::string text = file.str();
  ASSERT_FALSE(text.empty()) << ORVANTA_HELPER_PLIST;
  EXPECT_TRUE(text.starts_with(R"(<?xml version="1.0" encoding="UTF-8"?>)"));
  EXPECT_NE(text.find(R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" )"
                      R"("http://www.apple.com/DTDs/PropertyList-1.0.dtd">)"),
            std::string::npos);

  const auto root = read_xml(text);
  ASSERT_TRUE(root.has_value()) << root.error();
  EXPECT_EQ(root->name, "plist");
  ASSERT_EQ(root->children.size(), 1u);
  const auto dict = entries(root->children[0]);
  ASSERT_TRUE(dict.has_value()) << dict.error();

  const std::map<std::string, std::string> expected{
      {"Label", "com.orvanta.helper"},
      // Relative to the bundle, as launchd takes it for daemons registered through SMAppService.
      {"BundleProgram", "Contents/MacOS/orvanta-helper"},
      // System Settings names the daemon after the agent rather than after the signing team.
      {"AssociatedBundleIdentifiers", "[com.orvanta.desktop]"},
      {"RunAtLoad", "<true/>"},
      {"KeepAlive", "<true/>"},
  };
  std::map<std::string, std::string> actual;
  for (const auto& [key, value] : *dict) actual.emplace(key, shown(value));
  EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace orvanta::helperd
