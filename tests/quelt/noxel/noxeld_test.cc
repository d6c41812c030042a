// qznoxeld as a real process under a temporary root, with resource managers
// and clients made from link connections in the test.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quelt/noxel/noxel_fixture.h"

namespace {

using kelmo_test::errorText;
using kelmo_test::LinkPeer;
using kelmo_test::NoxelProcess;
using kelmo_test::waitFor;
using quelt_link::Array;
using quelt_link::Bytes;
using quelt_link::Map;
using quelt_link::Value;

constexpr const char* kClass = "Test.Widget";

// The marker is the only thing that differs between two such answers, so a test that gave out 42
// can tell by comparing whole values that it got that very answer back.
Value handlesAnswer(uint64_t marker) {
  Value answer(Map{});
  answer["a"] = Value("handles");
  answer["h"] = Value(Array{Value(marker)});
  return answer;
}

class NoxeldTest : public ::testing::Test {
 protected:
  kelmo_test::TempRoot root_;
  // Must stay below root_: members are built in order and destroyed in reverse, so the root exists
  // before the daemon starts and outlasts it. NoxelProcess keeps only a reference to the root.
  NoxelProcess noxel_{root_};
};

TEST_F(NoxeldTest, RoutesRequestsToThePublisherAndAnswersWhatItKnows) {
  LinkPeer manager("rm", "Test.RM");
  EXPECT_EQ(manager.welcome().at("node_name").asString(), "node-under-test");
  EXPECT_EQ(manager.welcome().at("node_id").asUint(), 0x1234567890abcdefULL);
  Value definition(Map{});
  definition["actions"] = Value(Array{Value("Poke")});
  manager.publish({kClass, "Test.Other"}, definition);
  LinkPeer client("client", "test");
  // publish() gets no answer, so the test polls until the classes show up. Each entry pairs a
  // class with its manager, and Test.Other is expected before Test.Widget although it was
  // published second.
  ASSERT_TRUE(waitFor([&] {
    return client.request("", "list_classes").at("answers").asArray()[0].at("classes") ==
           Value(Array{Value(Array{Value("Test.Other"), Value("Test.RM")}),
                       Value(Array{Value(kClass), Value("Test.RM")})});
  }));

  // Both ways: the client's id 100 is the manager's own id on the way in.
  Value args(Map{});
  args["selection"] = Value("Name == \"x\"");
  // request() would block here: one thread plays both peers, and no reply can come before the
  // manager has answered. Hence the split into sendRequest, the manager's turn, and next("reply").
  uint64_t client_id = client.sendRequest(kClass, "enumerate", args);
  Value routed = manager.next("request");
  EXPECT_EQ(routed.at("class").asString(), kClass);
  EXPECT_EQ(routed.at("op").asString(), "enumerate");
  EXPECT_EQ(routed.at("args"), args);
  // reply() copies the id from the routed message, so the manager answers under the id it was
  // sent. The client must still see its own id again below.
  manager.reply(routed, {handlesAnswer(42)});
  Value reply = client.next("reply");
  EXPECT_EQ(reply.at("id").asUint(), client_id);
  EXPECT_EQ(reply.at("answers"), Value(Array{handlesAnswer(42)}));
  EXPECT_TRUE(reply.at("error").isNil());

  // The manager neither reads nor replies here, so this answer has to come from the daemon, out of
  // the definitions that were published.
  Value defined = client.request(kClass, "definition");
  EXPECT_EQ(defined.at("answers").asArray()[0].at("d"), definition);

  // A class that nobody published is answered at once with an error in the reply, not left to time
  // out.
  Value unknown = client.request("Test.Nobody", "enumerate");
  EXPECT_EQ(unknown.at("error").at("eid").asUint(), 0x10004u);
  EXPECT_NE(errorText(unknown.at("error")).find("Test.Nobody"), std::string::npos);

  // A second manager cannot take a published class.
  LinkPeer rival("rm", "Test.Rival");
  // The refusal comes back as a message of type "error" with the details under "e", since a
  // publish carries no id that a reply could name.
  rival.publish({kClass});
  EXPECT_NE(errorText(rival.next("error").at("e")).find(kClass), std::string::npos);
}

TEST_F(NoxeldTest, AnswersLargerThanTheSocketTakesArriveWholeAndInOrder) {
  LinkPeer manager("rm", "Test.RM");
  manager.publish({kClass});
  LinkPeer client("client", "test");
  // Used in several tests as a barrier: the definition request fails as long as the class is
  // unknown, so a nil error means that the publish has taken effect and requests will be routed.
  ASSERT_TRUE(waitFor([&] { return client.request(kClass, "definition").at("error").isNil(); }));
  // Several answers, each far beyond a socket buffer, and small ones between,
  // sent before the client reads any: what the socket does not take waits in
  // the client's queue and follows in order.
  std::vector<uint64_t> ids;
  std::vector<Value> answers;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(client.sendRequest(kClass, "enumerate", Value(Map{})));
    Value answer = handlesAnswer(static_cast<uint64_t>(i));
    // Length and letter both depend on i, so a cut or swapped answer fails the comparison: i = 2
    // gives 3145728 + 2 bytes of 'c'. Odd rounds stay small and must not overtake the big ones.
    if (i % 2 == 0) answer["pad"] = Value(std::string((3u << 20) + i, static_cast<char>('a' + i)));
    answers.push_back(answer);
  }
  // The client reads nothing until this loop is done, so the daemon has to go on taking replies
  // from the manager while the client's socket is full.
  for (int i = 0; i < 6; ++i) manager.reply(manager.next("request"), {answers[i]});
  for (int i = 0; i < 6; ++i) {
    Value reply = client.next("reply");
    EXPECT_EQ(reply.at("id").asUint(), ids[i]);
    EXPECT_EQ(reply.at("answers"), Value(Array{answers[i]}));
  }

  // A client that lets more pile up than its queue holds loses its session;
  // the others are served on.
  LinkPeer hoarder("client", "hoarder");
  // The round above left about 9 MiB unread and had to fit. Four of these make 48 MiB, which must
  // not.
  Value big = handlesAnswer(9);
  big["pad"] = Value(std::string(12u << 20, 'h'));
  for (int i = 0; i < 4; ++i) hoarder.sendRequest(kClass, "enumerate", Value(Map{}));
  for (int i = 0; i < 4; ++i) manager.reply(manager.next("request"), {big});
  EXPECT_TRUE(waitFor([&] {
    // The hoarder must not read, as that would drain the queue under test. POLLRDHUP shows that
    // the other end has closed even with unread data in the socket. The zero timeout leaves the
    // repeating to waitFor.
    pollfd waiting{hoarder.connection().fd(), POLLRDHUP, 0};
    return poll(&waiting, 1, 0) > 0 && (waiting.revents & (POLLRDHUP | POLLHUP));
  })) << "the hoarder keeps its session";
  EXPECT_NE(noxel_.traceText().find("queue of unread frames is full"), std::string::npos);
  // All four of the hoarder's requests were read above, so the next one the manager sees is this
  // client's. An empty list of answers is a valid reply too.
  uint64_t id = client.sendRequest(kClass, "enumerate", Value(Map{}));
  manager.reply(manager.next("request"), {});
  EXPECT_EQ(client.next("reply").at("id").asUint(), id);
}

TEST_F(NoxeldTest, RepliesOutOfOrderReachTheirOwnRequests) {
  LinkPeer manager("rm", "Test.RM");
  manager.publish({kClass});
  LinkPeer client("client", "test");
  ASSERT_TRUE(waitFor([&] { return client.request(kClass, "definition").at("error").isNil(); }));
  std::vector<uint64_t> ids;
  std::vector<Value> routed;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(client.sendRequest(kClass, "enumerate", Value(Map{})));
    // Reading each request before the next is sent ties routed[i] to ids[i], which the reordering
    // below relies on.
    routed.push_back(manager.next("request"));
  }
  // Newest first, then the oldest, then the one between; a reply to an id
  // already answered reaches nobody.
  for (int i : {3, 0, 2, 0, 1}) manager.reply(routed[i], {handlesAnswer(static_cast<uint64_t>(i))});
  // Five replies went out for four requests. Had the second reply to request 0 been passed on, it
  // would arrive after the one for 2, where request 1 is expected, and the id check would fail.
  for (int i : {3, 0, 2, 1}) {
    Value reply = client.next("reply");
    EXPECT_EQ(reply.at("id").asUint(), ids[i]);
    EXPECT_EQ(reply.at("answers"), Value(Array{handlesAnswer(static_cast<uint64_t>(i))}));
  }
  // One more round trip shows that the surplus reply cost neither the manager nor the client its
  // session.
  uint64_t id = client.sendRequest(kClass, "enumerate", Value(Map{}));
  manager.reply(manager.next("request"), {});
  EXPECT_EQ(client.next("reply").at("id").asUint(), id);
}

TEST_F(NoxeldTest, ManagerThatDropsAnswersItsPendingRequestsWithAnError) {
  // Declared outside the block so that the client outlives the manager, whose connection closes at
  // the inner brace.
  LinkPeer client("client", "test");
  {
    LinkPeer manager("rm", "Test.RM");
    manager.publish({kClass});
    ASSERT_TRUE(waitFor([&] { return client.request(kClass, "definition").at("error").isNil(); }));
    client.sendRequest(kClass, "query_p", Value(Map{}));
    // Waits until the request has really been routed. Without this the manager could be gone
    // before the daemon handles the request, which would then fail as one for an unknown class
    // instead of a pending one.
    manager.next("request");
  }
  Value reply = client.next("reply");
  EXPECT_EQ(reply.at("error").at("text").asString(),
            "the resource manager serving Test.Widget disconnected");
  // The manager's classes go with it: the same request now gets the error id that the first test
  // sees for a class nobody published.
  EXPECT_EQ(client.request(kClass, "query_p").at("error").at("eid").asUint(), 0x10004u);
}

TEST_F(NoxeldTest, HostileClientsLeaveTheOthersServed) {
  LinkPeer manager("rm", "Test.RM");
  manager.publish({kClass});
  LinkPeer client("client", "test");
  ASSERT_TRUE(waitFor([&] { return client.request(kClass, "definition").at("error").isNil(); }));

  // A complete hello except for its "v" of 2. Its first half also serves as the frame that never
  // ends.
  std::string other_version = quelt_link::encodeFrame([] {
    Value hello = quelt_link::newMessage("hello");
    hello["v"] = Value(2);
    hello["role"] = Value("client");
    return hello;
  }());
  std::string no_hello = quelt_link::encodeFrame(quelt_link::newMessage("request"));
  // Both frames go out in a single send, so the request is already on its way when the client
  // closes without reading anything.
  std::string request_then_gone = [] {
    Value hello = quelt_link::newMessage("hello");
    hello["role"] = Value("client");
    Value request = quelt_link::newMessage("request");
    request["id"] = Value(1);
    request["class"] = Value(kClass);
    request["op"] = Value("enumerate");
    return quelt_link::encodeFrame(hello) + quelt_link::encodeFrame(request);
  }();
  // The byte strings are built with explicit lengths, because a zero byte would end a plain C
  // string early. manager_sees_request marks the case whose request is valid and gets routed.
  struct Case {
    const char* name;
    std::string bytes;
    bool manager_sees_request;
  } cases[] = {
      {"garbage", std::string("\x00\x00\x00\x05\xc1\xc1\xc1\xc1\xc1garbage", 14), false},
      {"oversized frame", std::string("\x7f\xff\xff\xff", 4) + std::string(1000, 'x'), false},
      {"another version", other_version, false},
      {"no hello", no_hello, false},
      {"half a frame", other_version.substr(0, other_version.size() / 2), false},
      {"request, then gone", request_then_gone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // A bare connection, since LinkPeer would say a proper hello first. It closes at the end of
      // the block, before the well-behaved client is tried.
      auto raw = quelt_link::Connection::connectLocal();
      // MSG_NOSIGNAL turns a send to a connection that is already closed into an error return;
      // otherwise SIGPIPE would end the whole test program.
      ASSERT_EQ(::send(raw->fd(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.bytes.size()));
      if (c.manager_sees_request) {
        // The routed request has to be read here, both to be sure it got through before the client
        // goes and to keep it from being taken for the other client's request below.
        Value routed = manager.next("request");
        raw.reset();
        manager.reply(routed, {handlesAnswer(1)});  // to a client that is gone
      }
    }
    // The same client and manager serve through all the cases, so a session lost to one bad peer
    // shows up in the round trip right after it.
    uint64_t id = client.sendRequest(kClass, "enumerate", Value(Map{}));
    manager.reply(manager.next("request"), {handlesAnswer(7)});
    Value reply = client.next("reply");
    EXPECT_EQ(reply.at("id").asUint(), id);
    EXPECT_EQ(reply.at("answers"), Value(Array{handlesAnswer(7)}));
  }
  EXPECT_TRUE(noxel_.running());
  EXPECT_NE(noxel_.traceText().find("protocol error"), std::string::npos);
}

// Little-endian fields of a status message.
uint32_t u32At(const std::string& data, size_t offset) {
  uint32_t value = 0;
  // Goes from the highest byte down, so 4d 00 00 00 gives 77. The cast keeps bytes from 0x80 up
  // from being sign-extended. The caller must make sure that offset + 4 bytes are there.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(data[offset + i]);
  return value;
}
uint64_t u64At(const std::string& data, size_t offset) {
  // The upper half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  return u32At(data, offset) | static_cast<uint64_t>(u32At(data, offset + 4)) << 32;
}

TEST_F(NoxeldTest, StatusRequestsAreAnsweredWithTheInjectedStatuses) {
  LinkPeer manager("rm", "Test.RM");
  LinkPeer client("client", "qzrsrc");
  // The empty class name addresses the daemon itself. The call waits for the reply, so the status
  // has been accepted when it returns.
  auto inject = [&](Value args) {
    EXPECT_TRUE(
        client.request("", "inject_status", args).at("answers").asArray()[0].at("e").isNil());
  };
  Value interfaces(Map{});
  interfaces["type"] = Value(1);
  // Deliberately not the daemon's own id: the forwarded message keeps 77, while the answer to a
  // request further down carries the id from the node configuration.
  interfaces["node_id"] = Value(uint64_t{77});
  interfaces["entries"] = Value(
      Array{Value(Array{Value("10.0.0.1"), Value(1)}), Value(Array{Value("10.0.0.22"), Value(2)})});
  inject(interfaces);
  // Every manager gets what a client injects.
  Value forwarded = manager.next("status");
  EXPECT_EQ(forwarded.at("type").asUint(), 1u);
  EXPECT_EQ(u64At(forwarded.at("data").asBytes().data, 0), 77u);
  Value nodes(Map{});
  nodes["type"] = Value(6);
  nodes["status"] = Value(1);
  // Injected as 5, then 3, so that the rising order expected at the end cannot come from the order
  // of arrival.
  for (uint64_t node : {uint64_t{5}, uint64_t{3}}) {
    nodes["node_id"] = Value(node);
    inject(nodes);
    Value status = manager.next("status");
    EXPECT_EQ(status.at("type").asUint(), 6u);
    // The template is 16 bytes, mostly zero, with the status 1 at offset 12. replace() puts the
    // node number into byte 0, the low byte of the id, so node 5 gives 05 followed by seven zeros.
    EXPECT_EQ(status.at("data").asBytes().data, std::string("\x00\x00\x00\x00\x00\x00\x00\x00"
                                                            "\x00\x00\x00\x00\x01\x00\x00\x00",
                                                            16)
                                                    .replace(0, 1, 1, static_cast<char>(node)));
  }

  // Request and answer differ in type: type 2 is answered by one message of type 1, and type 9
  // further down by messages of type 6.
  Value ask = quelt_link::newMessage("status");
  ask["type"] = Value(2);
  ask["flags"] = Value(0);
  ask["data"] = Value(Bytes{});
  manager.send(ask);
  Value answer = manager.next("status");
  EXPECT_EQ(answer.at("type").asUint(), 1u);
  const std::string& data = answer.at("data").asBytes().data;
  // 16 bytes of header (node id, count, a zero word) and 8 for each of the two entries (status,
  // text offset) make 32. An ASSERT, because the reads below would otherwise run past the end.
  ASSERT_GE(data.size(), 32u);
  EXPECT_EQ(u64At(data, 0), noxel_.config().node_id);
  ASSERT_EQ(u32At(data, 8), 2u);
  EXPECT_EQ(u32At(data, 12), 0u);
  EXPECT_EQ(u32At(data, 16), 1u);
  // The text offset counts from the start of the data, and the text ends in a zero byte. The check
  // of the last byte below makes sure that the last text is terminated within the message.
  EXPECT_STREQ(data.c_str() + u32At(data, 20), "10.0.0.1");
  EXPECT_EQ(u32At(data, 24), 2u);
  EXPECT_STREQ(data.c_str() + u32At(data, 28), "10.0.0.22");
  EXPECT_EQ(data.back(), '\0');

  ask["type"] = Value(9);
  manager.send(ask);
  std::vector<uint64_t> answered;
  // One message for each known node, not one list for all as with the addresses.
  for (int i = 0; i < 2; ++i) {
    Value status = manager.next("status");
    EXPECT_EQ(status.at("type").asUint(), 6u);
    answered.push_back(u64At(status.at("data").asBytes().data, 0));
  }
  EXPECT_EQ(answered, (std::vector<uint64_t>{3, 5}));
}

TEST_F(NoxeldTest, RequestsForEveryStatusArePacedBySizeAndShareOneFreshAnswer) {
  LinkPeer manager("rm", "Test.RM");
  LinkPeer client("client", "qzrsrc");
  auto inject = [&](uint32_t first, uint32_t count, int status) {
    Array entries;
    // Splits i over the last three parts so that each number has its own address: 9999 gives
    // 127.200.39.15. Repeated addresses would make the total smaller than the count injected.
    for (uint32_t i = first; i < first + count; ++i)
      entries.push_back(Value(Array{Value("127." + std::to_string(200 + (i >> 16)) + "." +
                                          std::to_string((i >> 8) & 255) + "." +
                                          std::to_string(i & 255)),
                                    Value(status)}));
    Value args(Map{});
    args["type"] = Value(1);
    args["node_id"] = Value(uint64_t{77});
    args["entries"] = Value(std::move(entries));
    EXPECT_TRUE(
        client.request("", "inject_status", args).at("answers").asArray()[0].at("e").isNil());
  };
  // 10,000 statuses: the next answer of every status waits 0.5 s after one.
  constexpr uint32_t kKnown = 10000;
  constexpr uint32_t kPerInjection = 1000;
  for (uint32_t first = 0; first < kKnown; first += kPerInjection) {
    inject(first, kPerInjection, 0);
    // Takes the forwarded copy of each injection at once, so none of them is left in the manager's
    // way when the timing starts.
    EXPECT_EQ(u32At(manager.next("status").at("data").asBytes().data, 8), kPerInjection);
  }
  Value ask = quelt_link::newMessage("status");
  ask["type"] = Value(2);
  ask["flags"] = Value(0);
  ask["data"] = Value(Bytes{});
  using Clock = std::chrono::steady_clock;
  // Each type 1 message that holds every status, with when it came; the
  // injected ones hold one entry.
  auto nextFull = [&](std::vector<Clock::time_point>* full) {
    for (;;) {
      Value status = manager.next("status");
      const std::string& data = status.at("data").asBytes().data;
      // The count at offset 8 tells a full answer from a forwarded injection. The single status
      // injected between the two full answers is skipped here.
      if (status.at("type").asUint() == 1 && u32At(data, 8) > kPerInjection) {
        full->push_back(Clock::now());
        return u32At(data, 8);
      }
    }
  };

  std::vector<Clock::time_point> full;
  const Clock::time_point asked = Clock::now();
  // Fifty requests in one burst must give just two full answers: one at once, and one later for
  // the rest.
  for (int i = 0; i < 50; ++i) manager.send(ask);
  EXPECT_EQ(nextFull(&full), kKnown);  // the first at once
  // Sent only after the first full answer was read, so that one cannot include it. The second must
  // count 10001, which shows that it is put together when it is sent, not when it was asked for.
  inject(kKnown, 1, 1);                // a status learnt while the others wait
  EXPECT_EQ(nextFull(&full), kKnown + 1);  // the 49 others share this one
  EXPECT_LT(full[0] - asked, std::chrono::milliseconds(250));
  // The limits leave slack around the nominal 0 and 500 ms, since the times are taken when the
  // test reads the messages.
  EXPECT_GE(full[1] - full[0], std::chrono::milliseconds(400));

  // Nothing more follows: the next message is the status injected next.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // The sleep outlasts the 0.5 s pause, so a surplus full answer would already be queued ahead of
  // this one and fail the count check with 10001 entries.
  inject(kKnown + 1, 1, 1);
  for (;;) {
    Value status = manager.next("status");
    const std::string& data = status.at("data").asBytes().data;
    ASSERT_EQ(u32At(data, 8), 1u) << "an answer more than the requests asked for";
    if (status.at("type").asUint() == 1) break;
  }
}

TEST_F(NoxeldTest, EventRegistrationsReachTheManagerAgainWhenItRepublishes) {
  LinkPeer client("client", "test");
  auto manager = std::make_unique<LinkPeer>("rm", "Test.RM");
  manager->publish({kClass});
  ASSERT_TRUE(waitFor([&] { return client.request(kClass, "definition").at("error").isNil(); }));
  Value args(Map{});
  args["expr"] = Value("Size > 3");
  args["names"] = Value(Array{Value("Size")});
  uint64_t id = client.sendRequest(kClass, "reg_event", args);
  Value registration = manager->next("register");
  EXPECT_EQ(registration.at("expr").asString(), "Size > 3");
  EXPECT_EQ(registration.at("class").asString(), kClass);
  // The manager answers with an empty list, yet the client's reply holds a "reg". That number
  // comes from the daemon and is the same on both sides.
  manager->reply(registration, {});
  Value registered = client.next("reply");
  EXPECT_EQ(registered.at("id").asUint(), id);
  uint64_t reg = registered.at("answers").asArray()[0].at("reg").asUint();
  EXPECT_EQ(reg, registration.at("reg").asUint());

  // Takes the peer as a parameter because the manager is replaced halfway, while reg stays the
  // same.
  auto sendEvent = [&](LinkPeer& from, int64_t size) {
    Value event = quelt_link::newMessage("event");
    event["reg"] = Value(reg);
    event["class"] = Value(kClass);
    event["vals"] = Value(Array{Value(Array{Value("Size"), Value(size)})});
    from.send(event);
  };
  sendEvent(*manager, 4);
  EXPECT_EQ(client.next("event").at("vals").asArray()[0].asArray()[1].asInt(), 4);

  // The manager restarts: its new connection gets the registration again.
  manager = std::make_unique<LinkPeer>("rm", "Test.RM");
  // The assignment closes the old connection only after the new one has said hello, so the publish
  // comes once the old peer object is gone.
  manager->publish({kClass});
  // The client has sent nothing since, so the daemon must have kept the registration. The number
  // is unchanged, and the client can go on matching events by it.
  Value again = manager->next("register");
  EXPECT_EQ(again.at("reg").asUint(), reg);
  sendEvent(*manager, 9);
  EXPECT_EQ(client.next("event").at("vals").asArray()[0].asArray()[1].asInt(), 9);

  Value unreg(Map{});
  unreg["reg"] = Value(reg);
  EXPECT_TRUE(
      client.request(kClass, "unreg_event", unreg).at("answers").asArray()[0].at("e").isNil());
  // The client had its reply before the manager read this message, so the daemon does not wait for
  // the manager when a registration is dropped.
  EXPECT_EQ(manager->next("unregister").at("reg").asUint(), reg);
}

// The target is either "qznoxel" for the daemon itself or the name a manager gave in its hello.
Value controlArgs(const std::string& target, const std::string& request) {
  Value args(Map{});
  args["target"] = Value(target);
  args["request"] = Value(request);
  return args;
}

TEST_F(NoxeldTest, ControlRequestsRefreshStopAndReachManagers) {
  // Written while the daemon is already running, so only a refresh can bring it in. The lines that
  // are not indented start stanzas, three in all; the last counts although it has no entries.
  root_.write(
      "/var/qz/cfg/qznoxel.acls",
      "# access control\n"
      "Vorda.ManagedNode\n"
      "\t                 root@LOCALHOST\t* rw # root on this node always has access\n"
      "\n"
      "\t                      LOCALHOST\t* r  # every one else on this node can read only\n"
      "OTHER\n"
      "\tUNAUTHENT\tC \n"
      "Vorda.NodeAuthenticate\n");
  LinkPeer manager("rm", "Test.RM");
  LinkPeer control("control", "trosksrqt");
  auto simpleError = [&](const Value& args) {
    return control.request("", "control", args).at("answers").asArray()[0].at("e");
  };
  EXPECT_TRUE(simpleError(controlArgs("qznoxel", "refresh")).isNil());
  // The trace is polled because the reply to the refresh does not promise that the line has been
  // written yet.
  ASSERT_TRUE(waitFor(
      [&] { return noxel_.traceText().find("acl file reread: 3 stanzas") != std::string::npos; }));

  // The reply comes before the manager reads the message: success means that it was passed on, not
  // that it was carried out.
  EXPECT_TRUE(simpleError(controlArgs("Test.RM", "trace_on")).isNil());
  EXPECT_EQ(manager.next("control").at("request").asString(), "trace_on");
  EXPECT_NE(errorText(simpleError(controlArgs("Test.Nobody", "refresh"))).find("Test.Nobody"),
            std::string::npos);
  EXPECT_FALSE(simpleError(controlArgs("qznoxel", "explode")).isNil());

  // The reply still has to reach the client although the daemon is about to end.
  EXPECT_TRUE(simpleError(controlArgs("qznoxel", "stop")).isNil());
  EXPECT_EQ(noxel_.waitExit(), 0);
  struct stat ignored;
  // An orderly stop removes the socket file, so stat has to fail.
  EXPECT_NE(stat(root_.at("/var/qz/run/qznoxeld.sock").c_str(), &ignored), 0);
}

TEST_F(NoxeldTest, OneDaemonPerRootAndACleanStopOnSigterm) {
  struct stat socket_file;
  ASSERT_EQ(stat(root_.at("/var/qz/run/qznoxeld.sock").c_str(), &socket_file), 0);
  EXPECT_EQ(socket_file.st_mode & 0777, 0600u);

  // Same root, so the second daemon must give up with status 1 while the first keeps running.
  kelmo_test::ChildProcess second(QZNOXELD_PATH, {}, {{"QUELT_ROOT", root_.path()}},
                                  root_.path() + "/second");
  EXPECT_EQ(second.wait(std::chrono::seconds(10)), 1);
  EXPECT_NE(second.standardError().find("another qznoxeld"), std::string::npos);

  // A signal the daemon can handle, unlike the SIGKILL of the fixture's own cleanup, so it can end
  // with status 0.
  noxel_.process().signal(SIGTERM);
  EXPECT_EQ(noxel_.waitExit(), 0);

  // A socket file left by a daemon that died is no obstacle.
  quelt_cu::UniqueFd stale(socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = root_.at("/var/qz/run/qznoxeld.sock");
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // bind creates the file and fails if the path exists, so this also shows that the daemon removed
  // its socket file on SIGTERM.
  ASSERT_EQ(bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Closing the descriptor does not remove the file. What stays is a path that nobody listens on.
  stale.reset();
  // The constructor throws if the daemon does not come up, so a start blocked by the leftover file
  // would fail the test here.
  NoxelProcess restarted(root_);
  LinkPeer client("client", "test");
  EXPECT_EQ(client.welcome().at("cluster").asString(), "IW");
}

}  // namespace
