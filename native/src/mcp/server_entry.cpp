/*
 * Turns one JSON object into a server entry, checking the type of the keys it knows. FromJson
 * passes the fields through small readers that share one rule: a missing or null key leaves the
 * target untouched and succeeds, while a wrong type returns an error naming the field. The first
 * error ends the parse, so a caller gets a complete entry or none. Enable, disable and container
 * stay empty optionals when absent.
 */
#include "mcp/server_entry.hpp"

namespace kelvoran::mcp {
namespace {

using json = nlohmann::json;

Error WrongType(const std::string& key, const std::string& want, const json& got) {
  return Error("json: cannot unmarshal " + std::string(got.type_name()) + " into field \"" + key + "\" of type " + want);
}

Status ReadString(const json& j, const char* key, std::string& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return WrongType(key, "string", *it);
  out = it->get<std::string>();
  return {};
}

Status ReadStringList(const json& j, const char* key, std::vector<std::string>& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return WrongType(key, "[]string", *it);
  for (const auto& v : *it) {
    // A null element is an error here, unlike a null list.
    if (!v.is_string()) return WrongType(key, "string", v);
    out.push_back(v.get<std::string>());
  }
  return {};
}

Status ReadStringMap(const json& j, const char* key, std::map<std::string, std::string>& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_object()) return WrongType(key, "map[string]string", *it);
  for (const auto& [k, v] : it->items()) {
    // The path names the entry, so a wrongly typed PORT under env is reported as env.PORT.
    if (!v.is_string()) return WrongType(key + std::string(".") + k, "string", v);
    out[k] = v.get<std::string>();
  }
  return {};
}

// An absent filter gives an empty optional, which differs from a present but empty object: that
// one has all false and no capabilities.
Result<std::optional<CapabilityFilter>> ReadFilter(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<CapabilityFilter>();
  if (!it->is_object()) return WrongType(key, "object", *it);
  CapabilityFilter f;
  if (const auto all = it->find("all"); all != it->end() && !all->is_null()) {
    if (!all->is_boolean()) return WrongType(std::string(key) + ".all", "bool", *all);
    f.all = all->get<bool>();
  }
  if (const auto caps = it->find("capabilities"); caps != it->end() && !caps->is_null()) {
    if (!caps->is_object()) return WrongType(std::string(key) + ".capabilities", "object", *caps);
    for (const auto& [kind, names] : caps->items()) {
      std::vector<std::string> list;
      // A null list still leaves its kind in the map, with no names.
      if (auto s = ReadStringList(*caps, kind.c_str(), list); !s.ok()) return s.error();
      f.capabilities[kind] = std::move(list);
    }
  }
  return std::optional<CapabilityFilter>(std::move(f));
}

}  // namespace

Result<ServerEntry> ServerEntry::FromJson(const json& j) {
  ServerEntry e;
  if (!j.is_object()) return Error(std::string("json: cannot unmarshal ") + j.type_name() + " into a server entry");
  // The pairs hold pointers into e, so the loop fills the entry in place.
  for (auto [key, field] : {std::pair{"name", &e.name}, {"type", &e.type}, {"command", &e.command}, {"url", &e.url}}) {
    if (auto s = ReadString(j, key, *field); !s.ok()) return s.error();
  }
  if (auto s = ReadStringList(j, "args", e.args); !s.ok()) return s.error();
  if (auto s = ReadStringMap(j, "env", e.env); !s.ok()) return s.error();
  auto enable = ReadFilter(j, "enable");
  if (!enable.ok()) return enable.error();
  e.enable = std::move(*enable);
  auto disable = ReadFilter(j, "disable");
  if (!disable.ok()) return disable.error();
  e.disable = std::move(*disable);

  // container takes three forms: true just sets container_refused, a string is the image with the
  // rest left empty, and an object is read field by field. False and null leave no container.
  if (const auto c = j.find("container"); c != j.end() && !c->is_null()) {
    if (c->is_boolean()) {
      e.container_refused = c->get<bool>();
    } else if (c->is_string()) {
      e.container = ContainerSpec{c->get<std::string>(), {}, {}, {}, {}, {}, {}};
    } else if (c->is_object()) {
      ContainerSpec spec;
      for (auto [key, field] : {std::pair{"image", &spec.image}, {"network", &spec.network}, {"user", &spec.user},
                                {"workdir", &spec.workdir}}) {
        if (auto s = ReadString(*c, key, *field); !s.ok()) return s.error();
      }
      if (auto s = ReadStringMap(*c, "volumes", spec.volumes); !s.ok()) return s.error();
      if (auto s = ReadStringMap(*c, "env", spec.env); !s.ok()) return s.error();
      if (auto s = ReadStringList(*c, "args", spec.args); !s.ok()) return s.error();
      e.container = std::move(spec);
    } else {
      return WrongType("container", "bool, string or object", *c);
    }
  }
  return e;
}

}  // namespace kelvoran::mcp
