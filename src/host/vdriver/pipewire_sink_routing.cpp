#include "pipewire_sink_routing.h"

#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/param/format-utils.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

namespace kelto::host::vdriver {

namespace {

// The sink's channels, as PipeWire names them.
constexpr std::string_view kSinkChannels[] = {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"};

bool sinkHas(std::string_view position) {
  return std::find(std::begin(kSinkChannels), std::end(kSinkChannels), position) != std::end(kSinkChannels);
}

const char* prop(const spa_dict* props, const char* key) { return props ? spa_dict_lookup(props, key) : nullptr; }

bool parseId(const char* text, std::uint32_t* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (*end != '\0' || v > 0xFFFFFFFEul) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

bool carriesOwnChannel(const std::vector<std::string>& layout, const std::string& port) {
  if (layout.empty() || !sinkHas(port)) return true;
  // One channel, whatever its name (mono, or an unpositioned one): the
  // client's mixer copies it everywhere; it belongs in the centre unless it
  // names one of the sink's channels itself.
  if (layout.size() == 1) return port == (sinkHas(layout[0]) ? layout[0] : std::string("FC"));
  bool own = false;
  for (const std::string& p : layout) {
    const std::string& position = p == "MONO" ? std::string("FC") : p;
    if (!sinkHas(position)) return true;  // the mixer folds it into the sink's channels
    if (position == port) own = true;
  }
  return own;
}

struct PipeWireSinkRouting::Impl {
  struct Port {
    std::uint32_t node = SPA_ID_INVALID;
    std::string channel;
  };
  struct Client {
    Impl* owner = nullptr;
    std::uint32_t id = SPA_ID_INVALID;
    pw_node* proxy = nullptr;
    spa_hook listener{};
    bool layoutKnown = false;
    std::vector<std::string> layout;
    bool told = false;
  };
  struct Link {
    Impl* owner = nullptr;
    std::uint32_t id = SPA_ID_INVALID;
    std::uint32_t outNode = SPA_ID_INVALID;
    std::uint32_t outPort = SPA_ID_INVALID;
    std::uint32_t inNode = SPA_ID_INVALID;
    pw_link* proxy = nullptr;
    spa_hook listener{};
    bool settled = false;
    bool removing = false;
  };

  pw_core* core = nullptr;
  std::string sinkNodeName;
  LogSink log;
  pw_registry* registry = nullptr;
  spa_hook registryListener{};
  std::uint32_t sinkNode = SPA_ID_INVALID;
  std::map<std::uint32_t, std::string> nodeNames;
  std::map<std::uint32_t, Port> ports;
  std::map<std::uint32_t, std::unique_ptr<Link>> links;
  std::map<std::uint32_t, std::unique_ptr<Client>> clients;

  void start() {
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    if (!registry) return;
    static const pw_registry_events events = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                    const spa_dict* props) { static_cast<Impl*>(data)->global(id, type, props); };
      e.global_remove = [](void* data, std::uint32_t id) { static_cast<Impl*>(data)->globalRemove(id); };
      return e;
    }();
    pw_registry_add_listener(registry, &registryListener, &events, this);
  }

  ~Impl() {
    for (auto& [id, link] : links) unbind(*link);
    for (auto& [id, client] : clients) unbind(*client);
    if (registry) {
      spa_hook_remove(&registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
  }

  static void unbind(Link& link) {
    if (!link.proxy) return;
    spa_hook_remove(&link.listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(link.proxy));
    link.proxy = nullptr;
  }
  static void unbind(Client& client) {
    if (!client.proxy) return;
    spa_hook_remove(&client.listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(client.proxy));
    client.proxy = nullptr;
  }

  void global(std::uint32_t id, const char* type, const spa_dict* props) {
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      const char* name = prop(props, PW_KEY_NODE_NAME);
      nodeNames[id] = name ? name : "";
      if (name && sinkNodeName == name) {
        sinkNode = id;
        for (auto& [linkId, link] : links) evaluate(*link);
      }
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
      Port p;
      const char* direction = prop(props, PW_KEY_PORT_DIRECTION);
      if (!parseId(prop(props, PW_KEY_NODE_ID), &p.node) || !direction || std::strcmp(direction, "out") != 0) return;
      if (const char* channel = prop(props, PW_KEY_AUDIO_CHANNEL)) p.channel = channel;
      ports[id] = p;
      for (auto& [linkId, link] : links)
        if (link->outPort == id) evaluate(*link);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
      auto link = std::make_unique<Link>();
      link->owner = this;
      link->id = id;
      if (!parseId(prop(props, PW_KEY_LINK_OUTPUT_NODE), &link->outNode) ||
          !parseId(prop(props, PW_KEY_LINK_OUTPUT_PORT), &link->outPort) ||
          !parseId(prop(props, PW_KEY_LINK_INPUT_NODE), &link->inNode))
        return;
      Link& l = *link;
      links[id] = std::move(link);
      evaluate(l);
    }
  }

  void globalRemove(std::uint32_t id) {
    if (auto l = links.find(id); l != links.end()) {
      unbind(*l->second);
      links.erase(l);
    }
    if (auto c = clients.find(id); c != clients.end()) {
      unbind(*c->second);
      clients.erase(c);
    }
    ports.erase(id);
    nodeNames.erase(id);
    if (id == sinkNode) sinkNode = SPA_ID_INVALID;
  }

  // A link into the sink from another node: once the client's layout is
  // known and the link has settled (the session manager that made it has
  // seen it come up), a link that carries only a copy is removed.
  void evaluate(Link& link) {
    if (link.removing || sinkNode == SPA_ID_INVALID || link.inNode != sinkNode || link.outNode == sinkNode) return;
    Client* client = watch(link.outNode);
    if (!client) return;
    if (!link.proxy) {
      link.proxy =
          static_cast<pw_link*>(pw_registry_bind(registry, link.id, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, 0));
      if (!link.proxy) return;
      static const pw_link_events events = [] {
        pw_link_events e{};
        e.version = PW_VERSION_LINK_EVENTS;
        e.info = [](void* data, const pw_link_info* info) {
          auto* l = static_cast<Link*>(data);
          if (!info || l->settled || info->state < PW_LINK_STATE_PAUSED) return;
          l->settled = true;
          l->owner->evaluate(*l);
        };
        return e;
      }();
      pw_link_add_listener(link.proxy, &link.listener, &events, &link);
      return;
    }
    auto port = ports.find(link.outPort);
    if (!link.settled || !client->layoutKnown || port == ports.end()) return;
    if (carriesOwnChannel(client->layout, port->second.channel)) return;
    link.removing = true;
    pw_registry_destroy(registry, link.id);
    if (!client->told && log) {
      client->told = true;
      std::string layout;
      for (const std::string& p : client->layout) layout += (layout.empty() ? "" : " ") + p;
      auto name = nodeNames.find(client->id);
      log("PipeWire: \"" + (name != nodeNames.end() ? name->second : std::to_string(client->id)) + "\" plays " +
          layout + " into \"" + sinkNodeName + "\": only its own channels are linked");
    }
  }

  // The client node whose own layout decides, bound to read its format.
  Client* watch(std::uint32_t node) {
    auto found = clients.find(node);
    if (found != clients.end()) return found->second.get();
    auto client = std::make_unique<Client>();
    client->owner = this;
    client->id = node;
    client->proxy = static_cast<pw_node*>(pw_registry_bind(registry, node, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (!client->proxy) return nullptr;
    static const pw_node_events events = [] {
      pw_node_events e{};
      e.version = PW_VERSION_NODE_EVENTS;
      e.param = [](void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param) {
        auto* c = static_cast<Client*>(data);
        if (id == SPA_PARAM_Format && param) c->owner->format(*c, param);
      };
      return e;
    }();
    pw_node_add_listener(client->proxy, &client->listener, &events, client.get());
    std::uint32_t ids[] = {SPA_PARAM_Format};
    pw_node_subscribe_params(client->proxy, ids, 1);
    Client* c = client.get();
    clients[node] = std::move(client);
    return c;
  }

  // The node's own format (an adapter answers with its client's side).
  void format(Client& client, const spa_pod* param) {
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    spa_audio_info_raw info{};
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_audio ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_audio_raw_parse(param, &info) < 0 || info.channels == 0 ||
        info.channels > SPA_AUDIO_MAX_CHANNELS)
      return;
    std::vector<std::string> layout;
    const bool positioned = !SPA_FLAG_IS_SET(info.flags, SPA_AUDIO_FLAG_UNPOSITIONED);
    for (std::uint32_t i = 0; i < info.channels; ++i) {
      const char* name =
          positioned ? spa_debug_type_find_short_name(spa_type_audio_channel, info.position[i]) : nullptr;
      layout.push_back(name ? name : "AUX" + std::to_string(i));
    }
    client.layout = std::move(layout);
    client.layoutKnown = true;
    for (auto& [linkId, link] : links)
      if (link->outNode == client.id) evaluate(*link);
  }
};

PipeWireSinkRouting::PipeWireSinkRouting(pw_core* core, std::string sinkNodeName, LogSink log)
    : impl_(std::make_unique<Impl>()) {
  impl_->core = core;
  impl_->sinkNodeName = std::move(sinkNodeName);
  impl_->log = std::move(log);
  impl_->start();
}

PipeWireSinkRouting::~PipeWireSinkRouting() = default;

}  // namespace kelto::host::vdriver
