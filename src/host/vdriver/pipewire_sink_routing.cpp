/*
 * Watches the daemon's registry for nodes, ports and links and, for each link into the sink node
 * named at construction from some other node, judges by that client's own channel layout whether
 * the link carries a channel the client plays or only a copy its mixer made. Copies are destroyed
 * through the registry once the link has come up. Client nodes are bound to read their Format and
 * Props, and a client whose layout folds onto channels it does not play is asked once to turn its
 * mixer's upmix off. After each registry, link-info, node-param or node-error event, updateGate
 * recomputes the mask of sink channels fed only by links not yet final and passes it to the gate
 * callback only when it changes.
 */
#include "pipewire_sink_routing.h"

#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/param/format-utils.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/parser.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

namespace kelto::host::vdriver {

namespace {

bool sinkHas(std::string_view position) {
  return std::find(std::begin(kSinkChannelNames), std::end(kSinkChannelNames), position) !=
         std::end(kSinkChannelNames);
}

// The index is the bit number used in the gate mask; -1 makes callers skip the port.
int sinkIndex(std::string_view position) {
  for (int i = 0; i < static_cast<int>(std::size(kSinkChannelNames)); ++i)
    if (position == kSinkChannelNames[i]) return i;
  return -1;
}

// Where PipeWire's channel mixer puts a channel the sink lacks.
std::vector<std::string> foldOf(std::string_view position) {
  // Only these three positions fold; any other position the sink lacks gets an empty list, meaning
  // no link carries it.
  if (position == "RC") return {"RL", "RR"};
  if (position == "FLC") return {"FL"};
  if (position == "FRC") return {"FR"};
  return {};
}

// A position the mixer cannot place at all: it then pairs channels by index
// (or copies a single one everywhere).
bool unplaced(std::string_view position) {
  // "AUX" is matched as a prefix (rfind at 0), so "AUX0" and "AUX12" both count; an empty position
  // counts too.
  return position.empty() || position == "UNK" || position == "NA" || position.rfind("AUX", 0) == 0;
}

const std::vector<std::string>& everyChannel() {
  // Built once on first use, in kSinkChannelNames order.
  static const std::vector<std::string> all(std::begin(kSinkChannelNames), std::end(kSinkChannelNames));
  return all;
}

// A null dictionary and a missing key both yield nullptr, so callers treat them alike.
const char* prop(const spa_dict* props, const char* key) { return props ? spa_dict_lookup(props, key) : nullptr; }

// Decimal only, and the whole string must be consumed: "12a" and "" fail. Values above 0xFFFFFFFE
// fail too, so a parsed id never equals SPA_ID_INVALID, and an out-of-range strtoul result
// (ULONG_MAX) is rejected by the same check.
bool parseId(const char* text, std::uint32_t* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (*end != '\0' || v > 0xFFFFFFFEul) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

// Sink channels a client's links carry its own sound on. An empty layout is unknown, so nothing is
// judged a copy. Examples: {"FL"} gives {FL}; {"RC"} gives {RL, RR}; {"MONO"} gives {FL, FR};
// {"FL","FR","RC"} gives FL, FR, RL, RR in sink order.
std::vector<std::string> linkedChannels(const std::vector<std::string>& layout) {
  if (layout.empty()) return everyChannel();
  if (layout.size() == 1) {
    const std::string& p = layout[0];
    if (sinkHas(p)) return {p};
    if (auto fold = foldOf(p); !fold.empty()) return fold;
    // Mono (or one unplaced channel) is copied onto every channel, and only
    // the front pair's copies are unfiltered.
    if (p == "MONO" || unplaced(p)) return {"FL", "FR"};
    // A lone position that is in the sink, folds, or is unplaced has been handled above; anything
    // else keeps every channel, so nothing is removed.
    return everyChannel();
  }
  // With every channel unplaced, the mixer pairs by index, and any sink channel may carry real
  // data.
  if (std::all_of(layout.begin(), layout.end(), [](const std::string& p) { return unplaced(p); }))
    return everyChannel();
  std::vector<std::string> kept;
  auto keep = [&](const std::string& channel) {
    if (std::find(kept.begin(), kept.end(), channel) == kept.end()) kept.push_back(channel);
  };
  for (const std::string& p : layout) {
    // In a multi-channel layout MONO is treated as the centre: {"MONO","FL"} keeps FC and FL.
    const std::string position = p == "MONO" ? std::string("FC") : p;
    if (sinkHas(position)) keep(position);
    for (const std::string& target : foldOf(position)) keep(target);
    // Anything else the mixer leaves out: no link carries it.
  }
  // No position landed on the sink, for example a layout of only positions it lacks; keeping
  // everything avoids unlinking the whole client.
  if (kept.empty()) return everyChannel();
  // In the sink's order, as its ports are.
  std::vector<std::string> ordered;
  for (const char* c : kSinkChannelNames)
    if (std::find(kept.begin(), kept.end(), c) != kept.end()) ordered.emplace_back(c);
  return ordered;
}

// A port whose channel is not a sink channel (including an empty one) is never judged a copy.
// Example: layout {FL, FR} with port "FC" gives false, and that link is removed.
bool carriesOwnChannel(const std::vector<std::string>& layout, const std::string& port) {
  if (!sinkHas(port)) return true;
  const std::vector<std::string> kept = linkedChannels(layout);
  return std::find(kept.begin(), kept.end(), port) != kept.end();
}

// True when a fold target is not played by the client itself: {FL, FR, RC} needs it (RL and RR
// come only from the fold), {FL, FR, RL, RR, RC} does not, {FLC} does, {FL, FLC} does not. An
// empty layout never does.
bool needsPlainMixer(const std::vector<std::string>& layout) {
  if (layout.empty()) return false;
  auto own = [&](const std::string& channel) {
    return std::any_of(layout.begin(), layout.end(),
                       [&](const std::string& p) { return (p == "MONO" ? std::string("FC") : p) == channel; });
  };
  // A fold target the client does not play itself is one the upmix fills.
  for (const std::string& p : layout)
    for (const std::string& target : foldOf(p))
      if (!own(target)) return true;
  return false;
}

struct PipeWireSinkRouting::Impl {
  struct Port {
    std::uint32_t node = SPA_ID_INVALID;
    std::string channel;
  };
  // One per watched node, keyed by its global id. owner lets the static callbacks reach Impl; told
  // limits the log line to one per client.
  struct Client {
    Impl* owner = nullptr;
    std::uint32_t id = SPA_ID_INVALID;
    pw_node* proxy = nullptr;
    spa_hook listener{};
    spa_hook proxyListener{};
    bool layoutKnown = false;
    std::vector<std::string> layout;
    bool told = false;
    // The mixer's upmix: seen off, asked off, or known not to be settable.
    bool propsSeen = false;
    bool plainMixer = false;
    bool askedPlain = false;
    bool cannotBePlain = false;
  };
  // settled is set once the link's info reports PAUSED or later; removing is set before the
  // destroy request, so neither evaluate nor clean acts on the link again before its global_remove
  // arrives.
  struct Link {
    Impl* owner = nullptr;
    std::uint32_t id = SPA_ID_INVALID;
    std::uint32_t outNode = SPA_ID_INVALID;
    std::uint32_t outPort = SPA_ID_INVALID;
    std::uint32_t inNode = SPA_ID_INVALID;
    std::uint32_t inPort = SPA_ID_INVALID;
    pw_link* proxy = nullptr;
    spa_hook listener{};
    bool settled = false;
    bool removing = false;
  };

  pw_core* core = nullptr;
  std::string sinkNodeName;
  LogSink log;
  GateSink gate;
  // The mask last passed to gate, so gate is called only on change.
  std::uint32_t gateMask = 0;
  pw_registry* registry = nullptr;
  spa_hook registryListener{};
  std::uint32_t sinkNode = SPA_ID_INVALID;
  // All maps are keyed by global id; globalRemove tries each map with the removed id.
  std::map<std::uint32_t, std::string> nodeNames;
  std::map<std::uint32_t, Port> ports;
  std::map<std::uint32_t, std::unique_ptr<Link>> links;
  std::map<std::uint32_t, std::unique_ptr<Client>> clients;

  // Both events end in updateGate, so the mask follows every registry change.
  void start() {
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    if (!registry) return;
    static const pw_registry_events events = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                    const spa_dict* props) {
        auto* self = static_cast<Impl*>(data);
        self->global(id, type, props);
        self->updateGate();
      };
      e.global_remove = [](void* data, std::uint32_t id) {
        auto* self = static_cast<Impl*>(data);
        self->globalRemove(id);
        self->updateGate();
      };
      return e;
    }();
    pw_registry_add_listener(registry, &registryListener, &events, this);
  }

  // Proxies are destroyed while the registry still exists; a nonzero gate is reopened to 0 so no
  // channel stays silenced once routing is gone.
  ~Impl() {
    for (auto& [id, link] : links) unbind(*link);
    for (auto& [id, client] : clients) unbind(*client);
    if (registry) {
      spa_hook_remove(&registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (gate && gateMask != 0) gate(0);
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
    spa_hook_remove(&client.proxyListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(client.proxy));
    client.proxy = nullptr;
  }

  // Globals may arrive in any order: a late sink node or output port re-evaluates the links
  // already known.
  void global(std::uint32_t id, const char* type, const spa_dict* props) {
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      const char* name = prop(props, PW_KEY_NODE_NAME);
      nodeNames[id] = name ? name : "";
      if (name && sinkNodeName == name) {
        sinkNode = id;
        for (auto& [linkId, link] : links) evaluate(*link);
      }
      // A stream that may play into the sink: its layout is read now, so
      // that it is known by the time its links come.
      const char* mediaClass = prop(props, PW_KEY_MEDIA_CLASS);
      // Output streams are watched as soon as they appear; any other node is watched only when
      // evaluate finds a link from it into the sink.
      if (mediaClass && std::strcmp(mediaClass, "Stream/Output/Audio") == 0) watch(id);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
      Port p;
      if (!parseId(prop(props, PW_KEY_NODE_ID), &p.node)) return;
      if (const char* channel = prop(props, PW_KEY_AUDIO_CHANNEL)) p.channel = channel;
      ports[id] = p;
      for (auto& [linkId, link] : links)
        if (link->outPort == id) evaluate(*link);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
      auto link = std::make_unique<Link>();
      link->owner = this;
      link->id = id;
      // A link whose output node, output port or input node is missing or unparsable is dropped
      // and never tracked.
      if (!parseId(prop(props, PW_KEY_LINK_OUTPUT_NODE), &link->outNode) ||
          !parseId(prop(props, PW_KEY_LINK_OUTPUT_PORT), &link->outPort) ||
          !parseId(prop(props, PW_KEY_LINK_INPUT_NODE), &link->inNode))
        return;
      // The input port is optional; left as SPA_ID_INVALID it never matches a port, and updateGate
      // skips the link.
      parseId(prop(props, PW_KEY_LINK_INPUT_PORT), &link->inPort);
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
    // With the sink gone, intoSink is false for every link until a node of that name appears
    // again.
    if (id == sinkNode) sinkNode = SPA_ID_INVALID;
  }

  // Links from the sink to itself are excluded.
  bool intoSink(const Link& link) const {
    return sinkNode != SPA_ID_INVALID && link.inNode == sinkNode && link.outNode != sinkNode;
  }

  // A link into the sink from another node: once the client's layout is
  // known and the link has settled (the session manager that made it has
  // seen it come up, or it would take the whole connection for failed), a
  // link that carries only a copy is removed.
  void evaluate(Link& link) {
    // Steps: watch the client, possibly ask it for a plain mixer, bind the link on first sight and
    // wait for its info, then, once it has settled, destroy it if its output port's channel is not
    // one the client's layout carries.
    if (link.removing || !intoSink(link)) return;
    Client* client = watch(link.outNode);
    if (!client) return;
    askPlainMixer(*client);
    if (!link.proxy) {
      link.proxy =
          static_cast<pw_link*>(pw_registry_bind(registry, link.id, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, 0));
      if (!link.proxy) return;
      static const pw_link_events events = [] {
        pw_link_events e{};
        e.version = PW_VERSION_LINK_EVENTS;
        e.info = [](void* data, const pw_link_info* info) {
          auto* l = static_cast<Link*>(data);
          // Only the first transition to PAUSED or beyond counts; later info is ignored.
          if (!info || l->settled || info->state < PW_LINK_STATE_PAUSED) return;
          l->settled = true;
          l->owner->evaluate(*l);
          l->owner->updateGate();
        };
        return e;
      }();
      pw_link_add_listener(link.proxy, &link.listener, &events, &link);
      return;
    }
    auto port = ports.find(link.outPort);
    // Any missing fact postpones the decision; the event that supplies it (link info, Format
    // param, port global) calls evaluate again.
    if (!link.settled || !client->layoutKnown || port == ports.end()) return;
    if (carriesOwnChannel(client->layout, port->second.channel)) return;
    link.removing = true;
    pw_registry_destroy(registry, link.id);
    // Logs once per client, for example "plays FL FR RC into ... : linked on FL FR RL RR only".
    if (!client->told && log) {
      client->told = true;
      std::string layout, kept;
      for (const std::string& p : client->layout) layout += (layout.empty() ? "" : " ") + p;
      for (const std::string& c : linkedChannels(client->layout)) kept += (kept.empty() ? "" : " ") + c;
      // The numeric id stands in when the node's name is not known.
      auto name = nodeNames.find(client->id);
      log("PipeWire: \"" + (name != nodeNames.end() ? name->second : std::to_string(client->id)) + "\" plays " +
          layout + " into \"" + sinkNodeName + "\": linked on " + kept + " only");
    }
  }

  // The client node whose own layout decides, bound to read its format and
  // its mixer's settings.
  Client* watch(std::uint32_t node) {
    // Returns the existing client if there is one; a failed bind stores nothing, so a later call
    // tries again.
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
        if (!param) return;
        if (id == SPA_PARAM_Format) c->owner->format(*c, param);
        if (id == SPA_PARAM_Props) c->owner->mixerProps(*c, param);
        c->owner->updateGate();
      };
      return e;
    }();
    static const pw_proxy_events proxyEvents = [] {
      pw_proxy_events e{};
      e.version = PW_VERSION_PROXY_EVENTS;
      // A node that refuses its mixer's settings keeps the upmix: its
      // links stay as they are.
      e.error = [](void* data, int, int, const char*) {
        auto* c = static_cast<Client*>(data);
        if (!c->askedPlain || c->plainMixer) return;
        c->cannotBePlain = true;
        c->owner->updateGate();
      };
      return e;
    }();
    pw_node_add_listener(client->proxy, &client->listener, &events, client.get());
    pw_proxy_add_listener(reinterpret_cast<pw_proxy*>(client->proxy), &client->proxyListener, &proxyEvents,
                          client.get());
    // Subscribing makes the node report its current and later Format and Props as param events.
    std::uint32_t ids[] = {SPA_PARAM_Format, SPA_PARAM_Props};
    pw_node_subscribe_params(client->proxy, ids, 2);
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
    askPlainMixer(client);
    for (auto& [linkId, link] : links)
      if (link->outNode == client.id) evaluate(*link);
  }

  // The mixer's settings as the node reports them: whether its upmix is on.
  void mixerProps(Client& client, const spa_pod* param) {
    if (!spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Props)) return;
    const spa_pod_prop* params = spa_pod_find_prop(param, nullptr, SPA_PROP_params);
    bool found = false, upmix = true;
    if (params && spa_pod_is_struct(&params->value)) {
      spa_pod_parser parser;
      spa_pod_frame frame;
      spa_pod_parser_pod(&parser, &params->value);
      if (spa_pod_parser_push_struct(&parser, &frame) == 0) {
        for (;;) {
          const char* key = nullptr;
          spa_pod* value = nullptr;
          // The loop ends at the first key or value that does not parse, which is also how the end
          // of the struct is reached.
          if (spa_pod_parser_get_string(&parser, &key) < 0 || spa_pod_parser_get_pod(&parser, &value) < 0) break;
          if (key && std::strcmp(key, "channelmix.upmix") == 0 && spa_pod_get_bool(value, &upmix) == 0) found = true;
        }
      }
    }
    client.propsSeen = true;
    if (found && !upmix) {
      client.plainMixer = true;
    } else if (!found) {
      client.cannotBePlain = true;
    }
    askPlainMixer(client);
  }

  // Asks at most once: askedPlain is set before the request goes out. A later Props report with
  // upmix off then sets plainMixer through mixerProps.
  void askPlainMixer(Client& client) {
    if (client.askedPlain || client.plainMixer || client.cannotBePlain || !client.propsSeen ||
        !client.layoutKnown || !needsPlainMixer(client.layout) || !client.proxy)
      return;
    // Only clients that play into the sink are asked.
    const bool playsHere = std::any_of(links.begin(), links.end(), [&](const auto& l) {
      return l.second->outNode == client.id && intoSink(*l.second);
    });
    if (!playsHere) return;
    // Holds one Props object with a one-pair struct of a string and a bool.
    std::uint8_t buffer[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_pod_frame object, values;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    spa_pod_builder_prop(&b, SPA_PROP_params, 0);
    spa_pod_builder_push_struct(&b, &values);
    spa_pod_builder_string(&b, "channelmix.upmix");
    spa_pod_builder_bool(&b, false);
    spa_pod_builder_pop(&b, &values);
    const auto* pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
    client.askedPlain = true;
    pw_node_set_param(client.proxy, SPA_PARAM_Props, 0, pod);
  }

  // Whether the link plays only what its client means to play on that
  // channel now; a link that is to go, or whose sound is not known yet, is
  // not.
  bool clean(const Link& link) const {
    if (link.removing) return false;
    auto client = clients.find(link.outNode);
    auto port = ports.find(link.outPort);
    if (client == clients.end() || port == ports.end() || !client->second->layoutKnown) {
      // Not known yet: the front pair plays for every layout but a lone
      // channel; the rest wait until the layout is known or the link has
      // come up without it.
      if (link.settled) return true;
      // With the layout unknown, FL and FR are clean at once; other channels become clean when the
      // link settles.
      return port != ports.end() && (port->second.channel == "FL" || port->second.channel == "FR");
    }
    const Client& c = *client->second;
    const std::string& channel = port->second.channel;
    if (!carriesOwnChannel(c.layout, channel)) return false;
    if (!needsPlainMixer(c.layout) || c.plainMixer || c.cannotBePlain) return true;
    // Props never reported but the link is up: the link is taken as final.
    if (!c.propsSeen && link.settled) return true;
    // A fold target the upmix also fills, until the upmix is off.
    const bool own = std::any_of(c.layout.begin(), c.layout.end(), [&](const std::string& p) {
      return (p == "MONO" ? std::string("FC") : p) == channel;
    });
    return own;
  }

  // Channels on which only links that are about to go (or to change) play.
  void updateGate() {
    if (!gate) return;
    std::uint32_t pending = 0, playing = 0;
    for (const auto& [id, link] : links) {
      if (!intoSink(*link)) continue;
      auto in = ports.find(link->inPort);
      if (in == ports.end()) continue;
      const int index = sinkIndex(in->second.channel);
      if (index < 0) continue;
      (clean(*link) ? playing : pending) |= 1u << index;
    }
    const std::uint32_t mask = pending & ~playing;
    if (mask == gateMask) return;
    gateMask = mask;
    gate(mask);
  }
};

// The registry listener reads core, sinkNodeName, log and gate, so they are set before start.
PipeWireSinkRouting::PipeWireSinkRouting(pw_core* core, std::string sinkNodeName, LogSink log, GateSink gate)
    : impl_(std::make_unique<Impl>()) {
  impl_->core = core;
  impl_->sinkNodeName = std::move(sinkNodeName);
  impl_->log = std::move(log);
  impl_->gate = std::move(gate);
  impl_->start();
}

PipeWireSinkRouting::~PipeWireSinkRouting() = default;

}  // namespace kelto::host::vdriver
