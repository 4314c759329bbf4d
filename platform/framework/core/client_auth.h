// Who may use the client port: whoever can read the agent's token file.
//
// At start the agent draws a random token and writes it, in hex, to a file
// only its own user can read (mode 0600 unless QVN_FW_TOKEN_MODE allows the
// group). The token itself never crosses the wire; each side proves it holds
// it, bound to the connection:
//   agent:  NONCE <agent nonce>
//   client: AUTH <ClientProof> <client nonce>
//   agent:  PROOF <AgentProof>
// then the client sends its command. The agent ends the session on any other
// first line or a wrong proof, and the client sends no command to a listener
// that does not greet so or does not prove the token: a listener that is not
// the agent gets no command and learns nothing it could use at the agent's
// port (its nonce and its port are not the agent's), and cannot pass for the
// agent (the client's nonce is fresh, and the agent proves only to a client
// that has proved itself). The two proofs are made over differently labelled
// texts, so neither can stand for the other. The file's place is
// QVN_FW_TOKENFILE, else client-<port>.token in the agent user's own directory
// (DefaultTokenDir), so qvnclient finds it from the port alone.
//
// The random source, the HMAC, the file's creation with its mode, the default
// directory and the reading of the file are the parts a port to another
// system supplies (client_auth_posix.cpp, client_auth_win32.cpp).
#pragma once

#include <cstddef>
#include <string>

namespace qvn::fwcore {

constexpr int kTokenBytes = 32;

// kTokenBytes random bytes as lower-case hex; false with *error when the
// system's random source fails.
bool NewToken(std::string* hex, std::string* error);

// The directory the token files go to by default, where only this user can
// create things: $XDG_RUNTIME_DIR/qvn when that variable names, by an
// absolute path, a directory of this user closed to others, else .qvn in the
// user's home ($HOME, else the password database); created with mode 0700
// when missing (on Windows qvn in the user's local application data, closed
// to other users) when `make` (the agent's, which writes there; a reader
// makes nothing). Refused (false, *error) when it is not a real directory
// owned by this user and closed to others, so no other user can plant or
// read a token there, or when it is missing and not made. *dir is the
// directory also when refused ("" when no place is known).
bool DefaultTokenDir(std::string* dir, std::string* error, bool make);

// Where the token of the agent listening on `port` is kept: `setting` (the
// value of QVN_FW_TOKENFILE) when given, else in DefaultTokenDir, made there
// when `makeDir`. The agent and qvnclient both ask here, so they agree. A
// refusal's *error says where the token was expected.
bool TokenFilePath(const char* setting, int port, bool makeDir, std::string* path,
                   std::string* error);

// Writes `token` to `path`, readable only as `mode` allows (0600 or 0640):
// a new file under another name, renamed over the old one, in the directory
// as opened (fwoutput.h ReplaceFileInDirectory): not in one anyone may write
// to without the sticky bit, where anyone could swap the file for their own.
bool WriteTokenFile(const std::string& path, const std::string& token, unsigned mode,
                    std::string* error);

// Reads the token from `path`, not through a symbolic link; false with
// *error when missing or malformed, and (POSIX) when the file is not a
// regular file of the effective user, or others than its user and group may
// read or write it: a file someone else made or could change holds no token
// of this user's agent.
bool ReadTokenFile(const std::string& path, std::string* token, std::string* error);

// The proof of a client that holds `token`, for the greeting's `agentNonce`,
// its own `clientNonce` and `port`: HMAC-SHA256 keyed with the token (its hex
// text) over "client <agent nonce> <client nonce> <port>", as lower-case hex.
// "" when the system's cryptography fails (never a proof).
std::string ClientProof(const std::string& token, const std::string& agentNonce,
                        const std::string& clientNonce, int port);

// The agent's answer to a client's proof: the same over
// "agent <agent nonce> <client nonce> <port>".
std::string AgentProof(const std::string& token, const std::string& agentNonce,
                       const std::string& clientNonce, int port);

// Constant-time comparison of a received token or proof with the expected one.
bool TokenMatches(const std::string& expected, const std::string& given);

// Whether `s` is kTokenBytes bytes as lower-case hex, as a token and either
// side's nonce are.
bool IsHexToken(const std::string& s);

// For the system parts: the bytes as lower-case hex; the token in the text
// read from `path` (line ends dropped), false with *error when it holds none;
// HMAC-SHA256 keyed with `key` over `message` as lower-case hex, "" when the
// system's cryptography fails.
std::string HexOfBytes(const unsigned char* raw, size_t size);
std::string HmacSha256Hex(const std::string& key, const std::string& message);
bool ParseTokenText(const std::string& path, std::string text, std::string* token,
                    std::string* error);

}  // namespace qvn::fwcore
