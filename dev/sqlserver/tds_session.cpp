/*
 * Plays the server's side of one TDS connection: PRELOGIN, TLS where agreed, LOGIN7, then a loop
 * that answers requests until a step fails or the client leaves. Steps return std::expected, and
 * the error text of the one that stops the session becomes the reason given to the caller. The
 * scenario is fetched anew at each step, so a change made meanwhile shows from the next step on.
 * Answers are gathered in a TokenStream and sent as one message, while the ConnectionRecord
 * collects what happened.
 */
#include "sqlserver/tds_session.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <variant>

#include "sqlserver/backup_run.h"
#include "sqlserver/client_request.h"
#include "sqlserver/encryption_choice.h"
#include "sqlserver/gss_acceptor.h"
#include "sqlserver/login7.h"
#include "sqlserver/prelogin.h"
#include "sqlserver/statement_answer.h"
#include "sqlserver/tds_channel.h"
#include "sqlserver/tds_tokens.h"

namespace veltrin::dev {
namespace {

using tds::PacketType;
using tds::ServerMessage;
using Ended = std::unexpected<std::string>;

constexpr std::uint8_t kTlsHandshakeRecord = 0x16;
// Bytes that are no TLS record at all, for breaking a handshake.
constexpr std::string_view kNotTls = "this is not a TLS record";

// The versions echoed back in LOGINACK; accept_login answers a client that asks for another with
// kTds74 instead of refusing it.
bool answerable_version(std::uint32_t version) {
  return version == 0x72090002 || version == 0x730A0003 || version == 0x730B0003 ||
         version == tds::kTds74;
}

// Out-of-range sizes fall back to the initial size and are not clamped: 0, 511 and 40000 give
// 4096, while 8000 is kept.
std::size_t packet_size_for(std::uint32_t asked) {
  if (asked < 512 || asked > tds::kLargestPacket) return tds::kInitialPacketSize;
  return asked;
}

// No name, or MSSQLSERVER in any letter case, matches without a lookup; other names are looked up
// in the spelling the client sent.
bool names_an_instance(const SqlScenario& scenario, const std::string& instance) {
  std::string upper = instance;
  // The unsigned char parameter matters: std::toupper is undefined for the negative values that
  // non-ASCII bytes have where char is signed.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper.empty() || upper == "MSSQLSERVER" || scenario.instances.contains(instance);
}

// The password enters the log only as its length and whether it matched, not as text. For an
// integrated login passwordMatched is false, because answer_login compares no password there.
Json login_json(const tds::Login7& login, bool password_matched) {
  return Json{{"user", login.user_name},
              {"passwordMatched", password_matched},
              {"passwordLength", login.password.size()},
              {"appName", login.app_name},
              {"hostName", login.host_name},
              {"serverName", login.server_name},
              {"clientInterface", login.client_interface},
              {"language", login.language},
              {"database", login.database},
              {"integrated", login.integrated},
              {"sspiLength", login.sspi.size()},
              {"tdsVersion", tds::tds_version_name(login.tds_version)},
              {"packetSize", login.packet_size}};
}

// State of one connection: its channel, plus references to the shared setup and to this
// connection's record, both of which must outlive it. serve() runs the whole exchange from
// PRELOGIN on, so a session serves once.
class Session {
 public:
  Session(int socket, std::uint16_t spid, const SessionSetup& setup, ConnectionRecord& record)
      : channel_(socket, spid), setup_(setup), record_(record) {}

  // There is no success value: the loop is left only through an error, so a client that closes the
  // connection in an orderly way also ends up as a text from read_message.
  std::string serve() {
    auto choice = negotiate();
    if (!choice) return choice.error();
    auto login = secure_and_read_login(*choice);
    if (!login) return login.error();
    if (auto accepted = answer_login(*login); !accepted) return accepted.error();
    while (true) {
      auto message = channel_.read_message();
      if (!message) return message.error();
      if (auto answered = answer(*message); !answered) return answered.error();
    }
  }

 private:
  tds::TokenStream tokens() const { return tds::TokenStream(setup_.server_name); }

  // One call makes one message, so a whole answer has to be in the stream before it is sent.
  std::expected<void, std::string> send(tds::TokenStream& stream) {
    const tds::Bytes bytes = stream.take();
    return channel_.write_message(PacketType::tabular_result, bytes);
  }

  // Reads PRELOGIN, settles the encryption from the scenario and the client's byte, and answers. A
  // client that sends no encryption option counts as kEncryptOff. The choice is recorded before
  // the answer goes out, so it is in the log even when the write fails.
  std::expected<tds::EncryptionChoice, std::string> negotiate() {
    // Peeked, not read: a TLS record has no TDS header for read_message to parse.
    auto first = channel_.peek();
    if (!first) return Ended(first.error());
    if (*first == kTlsHandshakeRecord) {
      return Ended("the client opened with TLS (TDS 8), which this stand-in does not offer");
    }
    auto message = channel_.read_message();
    if (!message) return Ended(message.error());
    if (message->type != static_cast<std::uint8_t>(PacketType::prelogin)) {
      return Ended("the first message is of type " + std::to_string(message->type) +
                   ", not PRELOGIN");
    }
    auto prelogin = tds::parse_prelogin(message->payload);
    if (!prelogin) return Ended(prelogin.error());
    record_.set("prelogin", tds::prelogin_json(*prelogin));
    const SqlScenario scenario = setup_.scenario();
    const std::uint8_t client = prelogin->encryption.value_or(tds::kEncryptOff);
    const tds::EncryptionChoice choice = tds::choose_encryption(scenario.encryption, client);
    record_.set("encryption", Json{{"mode", tds::encryption_mode_name(scenario.encryption)},
                                   {"client", tds::encryption_byte_name(client)},
                                   {"answered", tds::encryption_byte_name(choice.answer)},
                                   {"tls", tds::tls_use_name(choice.tls)}});
    const tds::Bytes answer = tds::prelogin_answer(
        choice.answer, names_an_instance(scenario, prelogin->instance.value_or("")));
    // PRELOGIN has no reply type of its own; a server answers it with a tabular-result packet.
    if (auto sent = channel_.write_message(PacketType::tabular_result, answer); !sent) {
      return Ended(sent.error());
    }
    return choice;
  }

  // Adds one member to an object in the record by copying the object out, changing the copy and
  // setting it back, so members noted earlier stay. The snapshot and the set are separate steps,
  // so a part needs a single writer.
  void note(std::string_view line_member, std::string_view member, Json value) {
    Json part = record_.snapshot()[std::string(line_member)];
    part[std::string(member)] = std::move(value);
    record_.set(line_member, std::move(part));
  }

  void note_tls(std::string_view member, Json value) {
    note("encryption", member, std::move(value));
  }

  // Yields an error in every case; secure_and_read_login uses only its text. The client's first
  // message is read before anything else, so the break comes once the handshake has begun: the
  // session ends either without a reply or after a PRELOGIN packet that carries kNotTls.
  std::expected<void, std::string> break_handshake() {
    auto hello = channel_.read_message();
    if (!hello) return Ended(hello.error());
    note_tls("clientSent", hello->type == static_cast<std::uint8_t>(PacketType::prelogin)
                               ? "a TLS handshake"
                               : "packet type " + std::to_string(hello->type));
    const TlsBreak how = setup_.scenario().tls_break;
    note_tls("broken", how == TlsBreak::close ? "closed" : "answered bytes that are no TLS");
    // The result of the write is dropped, as the session ends either way.
    if (how == TlsBreak::garbage) {
      const tds::Bytes garbage(kNotTls.begin(), kNotTls.end());
      (void)channel_.write_message(PacketType::prelogin, garbage);
    }
    return Ended("the TLS handshake was broken on purpose");
  }

  // True when the client's next packet starts a TLS handshake.
  std::expected<bool, std::string> handshake_follows() {
    // A handshake shows type 0x12 here, a LOGIN7 in clear 0x10. The byte stays unread for
    // whichever step comes next.
    auto first = channel_.peek();
    if (!first) return Ended(first.error());
    return *first == static_cast<std::uint8_t>(PacketType::prelogin);
  }

  // After success the channel carries later messages through TLS; after a failure the reason
  // stands in the record as well as in the returned text. setup_.tls is null by default and must
  // be set wherever TLS can be agreed.
  std::expected<void, std::string> start_tls() {
    if (auto started = channel_.start_tls(*setup_.tls); !started) {
      note_tls("error", started.error());
      return Ended(started.error());
    }
    note_tls("cipher", channel_.tls_description());
    return {};
  }

  // TLS as agreed, for the login or for the whole connection.
  std::expected<tds::TlsUse, std::string> secure(tds::TlsUse agreed) {
    if (agreed == tds::TlsUse::none) return agreed;
    auto handshake = handshake_follows();
    if (!handshake) return Ended(handshake.error());
    // A client that skips a login-only handshake may go on in clear: the recorded use is corrected
    // to none, and the caller learns that there is no TLS to end. Where TLS was due for the whole
    // connection, the same behaviour ends the session below.
    if (!*handshake && agreed == tds::TlsUse::login) {
      note_tls("tls", "none");
      return tds::TlsUse::none;
    }
    if (!*handshake) {
      note_tls("error", "the client sent no TLS handshake where one was due");
      return Ended("no TLS handshake where one was due");
    }
    if (auto started = start_tls(); !started) return Ended(started.error());
    return agreed;
  }

  // Yields the LOGIN7 message, read after the handshake where one takes place. TlsUse::broken goes
  // to break_handshake and ends there, before any login is read.
  std::expected<tds::Message, std::string> secure_and_read_login(tds::EncryptionChoice choice) {
    if (choice.tls == tds::TlsUse::broken) return Ended(break_handshake().error());
    auto used = secure(choice.tls);
    if (!used) return Ended(used.error());
    auto message = channel_.read_message();
    if (!message) return Ended(message.error());
    // Must follow the read: login-only TLS covers just the LOGIN7 message, so that message still
    // needs TLS while the answer to it goes out in clear. It tests the use that secure() returned,
    // not the one agreed, which may have been dropped.
    if (*used == tds::TlsUse::login) channel_.end_tls();
    if (message->type != static_cast<std::uint8_t>(PacketType::login7)) {
      return Ended("expected LOGIN7, got a message of type " + std::to_string(message->type));
    }
    return message;
  }

  // Sends an ERROR token of state 1 and severity 14 with a DONE that has the error bit, then
  // returns an error whether or not the send worked. That makes serve() end the connection after a
  // refused login.
  std::expected<void, std::string> refuse_login(std::int32_t number, std::string text) {
    record_.append("errors", number);
    tds::TokenStream stream = tokens();
    stream.message(ServerMessage{true, number, 1, 14, std::move(text)});
    stream.done(tds::kDoneError);
    (void)send(stream);
    return Ended("login refused with error " + std::to_string(number));
  }

  // Parses and records the login before judging it, so refused attempts are in the log too. Then
  // it goes one of three ways: the integrated exchange, error 18456, or acceptance without an SSPI
  // reply.
  std::expected<void, std::string> answer_login(const tds::Message& message) {
    auto login = tds::parse_login7(message.payload);
    if (!login) return Ended(login.error());
    const SqlScenario scenario = setup_.scenario();
    const bool matched = !login->integrated && login->user_name == scenario.user &&
                         login->password == scenario.password;
    record_.set("login", login_json(*login, matched));
    // Has to come before the next check: matched is false for every integrated login, which would
    // otherwise be refused with 18456.
    if (login->integrated) return answer_integrated_login(*login);
    if (!matched) return refuse_login(18456, "Login failed for user '" + login->user_name + "'.");
    return accept_login(*login, {});
  }

  // The client's tokens go to the acceptor and its answers back in SSPI tokens until the context
  // is complete; the last answer, Kerberos's mutual authentication, travels with LOGINACK.
  std::expected<void, std::string> answer_integrated_login(const tds::Login7& login) {
    auto acceptor = gss::Acceptor::open(setup_.scenario().keytab);
    if (!acceptor) return refuse_integrated(acceptor.error());
    auto step = acceptor->step(login.sspi);
    // A step that failed also leaves the loop, hence the second test after it. When the token
    // inside LOGIN7 already completes the context, the loop is skipped and no SSPI round trip
    // takes place.
    while (step && !step->complete) {
      tds::TokenStream stream = tokens();
      stream.sspi(step->reply);
      if (auto sent = send(stream); !sent) return sent;
      auto next = channel_.read_message();
      if (!next) return Ended(next.error());
      // Another type ends the connection without an error token, unlike a token the acceptor
      // rejects, which is answered with 18452.
      if (next->type != static_cast<std::uint8_t>(PacketType::sspi)) {
        return Ended("expected SSPI, got a message of type " + std::to_string(next->type));
      }
      step = acceptor->step(next->payload);
    }
    if (!step) return refuse_integrated(step.error());
    note("login", "principal", step->principal);
    return accept_login(login, step->reply);
  }

  // SQL Server words every failed integrated login so; the log keeps the mechanism's reason.
  std::expected<void, std::string> refuse_integrated(const std::string& reason) {
    note("login", "sspiError", reason);
    return refuse_login(18452,
                        "Login failed. The login is from an untrusted domain and cannot be used "
                        "with Integrated authentication.");
  }

  // Puts the whole login answer into one message, closed by a DONE. What the client asked for is
  // replaced where needed, not refused: an empty database becomes master, an unlisted version
  // kTds74 and an unusable packet size 4096. Another database name is echoed as sent, without a
  // lookup.
  std::expected<void, std::string> accept_login(const tds::Login7& login,
                                                std::span<const std::uint8_t> sspi_reply) {
    const std::string database = login.database.empty() ? "master" : login.database;
    const std::size_t packet_size = packet_size_for(login.packet_size);
    const std::uint32_t version =
        answerable_version(login.tds_version) ? login.tds_version : tds::kTds74;
    tds::TokenStream stream = tokens();
    if (!sspi_reply.empty()) stream.sspi(sspi_reply);
    stream.env_change(tds::kEnvDatabase, database, "master");
    stream.message(
        ServerMessage{false, 5701, 2, 0, "Changed database context to '" + database + "'."});
    stream.collation_change();
    stream.env_change(tds::kEnvLanguage, "us_english", "");
    stream.message(ServerMessage{false, 5703, 1, 0, "Changed language setting to us_english."});
    stream.login_ack(version);
    stream.env_change(tds::kEnvPacketSize, std::to_string(packet_size),
                      std::to_string(tds::kInitialPacketSize));
    stream.done(tds::kDoneFinal);
    if (auto sent = send(stream); !sent) return sent;
    // Only after the send: the answer that announces the new size is itself still framed at the
    // initial 4096 bytes. A failed send returns above, so loggedIn means that the answer was
    // written.
    channel_.set_packet_size(packet_size);
    record_.set("loggedIn", true);
    return {};
  }

  // Returns an error only where the connection should end. An unknown procedure or a refused
  // statement is answered with an ERROR token and counts as success, so the loop goes on.
  std::expected<void, std::string> answer(const tds::Message& message) {
    switch (static_cast<PacketType>(message.type)) {
      case PacketType::sql_batch: {
        auto request = tds::parse_sql_batch(message.payload);
        if (!request) return Ended(request.error());
        return answer_request(*request);
      }
      case PacketType::rpc: {
        auto request = tds::parse_rpc(message.payload);
        if (!request) return Ended(request.error());
        if (!request->executes_sql) return answer_unknown_procedure(*request);
        return answer_request(*request);
      }
      // Messages are read and answered in turn, so by the time an attention is read the statement
      // before it has its full answer. Nothing is left to cancel, and a DONE with the attention
      // bit acknowledges it.
      case PacketType::attention: {
        record_.append("statements", Json{{"via", "attention"}});
        tds::TokenStream stream = tokens();
        stream.done(tds::kDoneAttention);
        return send(stream);
      }
      default:
        return Ended("unexpected message of type " + std::to_string(message.type));
    }
  }

  // The common part of a statement's log entry; callers add members such as error or backup before
  // they append it.
  Json statement_json(const tds::ClientRequest& request) const {
    Json entry{{"text", request.text}, {"via", request.rpc ? "rpc" : "batch"}};
    if (request.rpc) entry["procedure"] = request.procedure;
    if (request.parameters) entry["parameters"] = *request.parameters;
    return entry;
  }

  // Reports error 2812 at severity 16 and closes with DONEPROC, since the request was an RPC. It
  // returns the result of the send, so the client can go on with its next request.
  std::expected<void, std::string> answer_unknown_procedure(const tds::ClientRequest& request) {
    Json entry = statement_json(request);
    entry["error"] = 2812;
    record_.append("statements", std::move(entry));
    tds::TokenStream stream = tokens();
    stream.message(ServerMessage{true, 2812, 62, 16,
                                 "Could not find stored procedure '" + request.procedure + "'."});
    stream.done_proc(tds::kDoneError);
    return send(stream);
  }

  // The DONE that closes a statement; inside sp_executesql, its DONEINPROC, RETURNSTATUS and
  // DONEPROC.
  static void finish(tds::TokenStream& stream, bool rpc, std::uint16_t status,
                     std::uint16_t command = 0, std::uint64_t rows = 0) {
    if (!rpc) {
      stream.done(status, command, rows);
      return;
    }
    // A failed statement with status 0x02 gives DONEINPROC 0x02, return status 1 and DONEPROC
    // 0x02. A SELECT with status 0x10 gives DONEINPROC 0x10, return status 0 and DONEPROC 0x00, as
    // the mask drops the count bit.
    stream.done_in_proc(status, command, rows);
    stream.return_status((status & tds::kDoneError) ? 1 : 0);
    stream.done_proc(status & tds::kDoneError);
  }

  // answer_statement sorts the text into a result set, a BACKUP, a refusal or anything else; the
  // last succeeds with no rows and no count. One copy of the scenario serves the whole statement,
  // except that a paused BACKUP rereads it to see the pause lifted.
  std::expected<void, std::string> answer_request(const tds::ClientRequest& request) {
    const SqlScenario scenario = setup_.scenario();
    Json entry = statement_json(request);
    tds::TokenStream stream = tokens();
    // Stays invalid unless a BACKUP hands over its open file.
    UniqueFd written;
    const StatementAnswer answer = answer_statement(scenario, request.text);
    if (const auto* result = std::get_if<ResultSet>(&answer)) {
      const tds::Column columns[] = {result->column};
      stream.col_metadata(columns);
      // A result without a row still sends its column metadata, and its DONE then counts 0.
      if (result->row) stream.row(columns, std::span(&*result->row, 1));
      finish(stream, request.rpc, tds::kDoneCount, tds::kSelectCommand, result->row ? 1 : 0);
    } else if (const auto* backup = std::get_if<BackupStatement>(&answer)) {
      written = answer_backup(scenario, *backup, request.rpc, stream, entry);
    } else if (const auto* refused = std::get_if<Refused>(&answer)) {
      entry["error"] = refused->error.number;
      stream.message(refused->error);
      finish(stream, request.rpc, tds::kDoneError);
    } else {
      finish(stream, request.rpc, tds::kDoneFinal);
    }
    // Appended before the send, so a client that has its answer finds the statement already
    // logged.
    record_.append("statements", std::move(entry));
    // Settled before the answer: a client that looks at the file right after DONE must find it
    // closed, or held.
    if (written.valid() && scenario.hold_seconds > 0) {
      setup_.holds->hold(std::move(written), std::chrono::duration<double>(scenario.hold_seconds));
    }
    // Closes the file now where it was not handed over; left to the destructor, it would be closed
    // only after the send.
    written.reset();
    return send(stream);
  }

  // Until the test lets the database's BACKUP go on; the connection's line says it waits.
  void wait_while_paused(const BackupStatement& backup) {
    // Polls every 10 ms with a fresh scenario, because the copy held by answer_request would not
    // show the pause being lifted. The wait ends when the flag is cleared, the database is gone
    // from the scenario or the server stops. Without a pause the loop breaks on its first pass,
    // before any sleep.
    record_.set("backupPaused", true);
    while (!setup_.stopping()) {
      const auto database = find_database(setup_.scenario(), backup.database);
      if (!database || !database->second.pause) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    record_.set("backupPaused", false);
  }

  // Turns the outcome of a backup into tokens and log members. The pause is passed as a callback,
  // so run_backup picks the moment to wait. The returned descriptor may still be open, and
  // answer_request decides when it is closed.
  UniqueFd answer_backup(const SqlScenario& scenario, const BackupStatement& backup, bool rpc,
                         tds::TokenStream& stream, Json& entry) {
    BackupOutcome outcome = run_backup(scenario, backup, [&] { wait_while_paused(backup); });
    for (const ServerMessage& message : outcome.messages) {
      stream.message(message);
      // Only the first error is logged: if 3201 is followed by 3013, the entry keeps 3201 while
      // the client gets both.
      if (message.error && !entry.contains("error")) entry["error"] = message.number;
    }
    if (outcome.file) {
      entry["backup"] = *outcome.file;
      record_.append("backups", *outcome.file);
    }
    finish(stream, rpc, outcome.failed ? tds::kDoneError : tds::kDoneFinal);
    // A member of a local variable is not moved implicitly on return, so std::move is needed to
    // pass on ownership.
    return std::move(outcome.open_file);
  }

  tds::TdsChannel channel_;
  const SessionSetup& setup_;
  ConnectionRecord& record_;
};

}  // namespace

// Blocks the calling thread until the connection ends. The channel keeps the socket as a plain int
// and declares no destructor, so closing it stays with the caller.
std::string serve_connection(int socket, std::uint16_t spid, const SessionSetup& setup,
                             ConnectionRecord& record) {
  Session session(socket, spid, setup, record);
  return session.serve();
}

}  // namespace veltrin::dev
