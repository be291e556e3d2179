// Reads the public headers and writes, for the sweep of the library's doors, a table of every exported velkor_nn_ and
// gpe_ function and of every entry of the tables of functions that the backend API hands out, each with the types and
// names of its parameters, and
// the enumerators of every enumeration that a typedef names. A new function, entry or parameter reaches the sweep
// without a row written by hand.
//
// usage: door_declarations OUTPUT HEADER...
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Parameter {
  std::string type;
  std::string name;
};

struct Door {
  std::string name;
  std::string table;  // of an entry, not a function of its own
  std::vector<Parameter> parameters;
};

std::string read(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Without comments and preprocessor lines, and with every run of white space one blank.
std::string declarations(const std::string& text) {
  std::string plain = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/|//[^\n]*)"), " ");
  plain = std::regex_replace(plain, std::regex(R"((^|\n)\s*#[^\n]*)"), "\n");
  return std::regex_replace(plain, std::regex(R"(\s+)"), " ");
}

std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Splits at the commas that no parentheses enclose.
std::vector<Parameter> parameters(const std::string& list) {
  std::vector<std::string> parts(1);
  int depth = 0;
  for (const char c : list) {
    depth += (c == '(') - (c == ')');
    if (c == ',' && depth == 0) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  std::vector<Parameter> result;
  for (const std::string& part : parts) {
    const std::string parameter = trim(part);
    if (parameter.empty() || parameter == "void") continue;
    std::smatch named;
    if (!std::regex_match(parameter, named, std::regex(R"((.*[\s\*&])(\w+))"))) {
      throw std::runtime_error("a parameter without a name: " + parameter);
    }
    result.push_back({trim(named[1]), named[2]});
  }
  return result;
}

void find_functions(const std::string& text, std::vector<Door>& doors) {
  static const std::regex function(R"((?:^|[;{}])\s*([^;{}]*?[\s\*])((?:velkor_nn|gpe)_\w+)\s*\(([^;{}]*)\)\s*(?=;))");
  for (std::sregex_iterator found(text.begin(), text.end(), function), end; found != end; ++found) {
    if (trim((*found)[1]).starts_with("typedef")) continue;
    doors.push_back({(*found)[2], "", parameters((*found)[3])});
  }
}

// A table of functions is a struct whose members are all pointers to functions, room for more aside: the backend API's
// table, and the tables that its entries hand out. A struct with any other member is data.
void find_tables(const std::string& text, std::vector<Door>& doors) {
  static const std::regex table(R"(typedef struct ?\{([^{}]*)\} ?(\w+) ?;)");
  static const std::regex entry(R"(^\s*[\w\s\*]+\(\*(\w+)\)\s*\((.*)\)\s*$)");
  static const std::regex room(R"(^\s*[\w\s\*]+\(\*\w+\[\w+\]\)\s*\(.*\)\s*$)");
  for (std::sregex_iterator found(text.begin(), text.end(), table), end; found != end; ++found) {
    const std::string body = (*found)[1], name = (*found)[2];
    std::vector<Door> entries;
    bool functions_only = true;
    std::stringstream members(body);
    for (std::string member; std::getline(members, member, ';');) {
      if (trim(member).empty() || std::regex_match(member, room)) continue;
      std::smatch function;
      if (!std::regex_match(member, function, entry)) {
        functions_only = false;
        break;
      }
      entries.push_back({function[1], name, parameters(function[2])});
    }
    if (functions_only) doors.insert(doors.end(), entries.begin(), entries.end());
  }
}

// An enumeration of the backend API is a typedef of uint32_t followed at once by the enumerators of its values.
void find_enumerations(const std::string& text, std::vector<std::pair<std::string, std::vector<std::string>>>& found) {
  static const std::regex enumeration(R"(typedef uint32_t (\w+) ?; ?enum ?\{([^}]*)\})");
  for (std::sregex_iterator match(text.begin(), text.end(), enumeration), end; match != end; ++match) {
    std::vector<std::string> names;
    const std::string values = (*match)[2];
    static const std::regex enumerator(R"((?:^|,)\s*(\w+))");
    for (std::sregex_iterator name(values.begin(), values.end(), enumerator); name != end; ++name) {
      names.push_back((*name)[1]);
    }
    found.emplace_back((*match)[1], names);
  }
}

std::string quoted(const std::string& text) { return '"' + text + '"'; }

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 3) throw std::runtime_error("usage: door_declarations OUTPUT HEADER...");
  std::vector<Door> doors;
  std::vector<std::pair<std::string, std::vector<std::string>>> enumerations;
  for (int i = 2; i < argc; ++i) {
    const std::string text = declarations(read(argv[i]));
    find_functions(text, doors);
    find_tables(text, doors);
    find_enumerations(text, enumerations);
  }

  std::ofstream out(argv[1]);
  out << "// Written by door_declarations from the public headers.\n\ninline const Door kDoors[] = {\n";
  for (const Door& door : doors) {
    const std::string function = door.table.empty() ? "&" + door.name : "&" + door.table + "::" + door.name;
    out << "    {" << quoted(door.name) << ", " << (door.table.empty() ? "caller_of<" : "caller_of_entry<") << function
        << ">(), records_of(" << function << "), {";
    for (const Parameter& parameter : door.parameters) {
      out << "{" << quoted(parameter.type) << ", " << quoted(parameter.name) << "}, ";
    }
    out << "}},\n";
  }
  out << "};\n\ninline const Enumeration kEnumerations[] = {\n";
  for (const auto& [name, values] : enumerations) {
    out << "    {" << quoted(name) << ", {";
    for (const std::string& value : values) out << "uint64_t(" << value << "), ";
    out << "}},\n";
  }
  out << "};\n";
  return out ? 0 : 1;
} catch (const std::exception& failure) {
  std::cerr << "door_declarations: " << failure.what() << "\n";
  return 1;
}
