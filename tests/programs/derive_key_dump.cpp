// Test helper for derive_key_check.py: reads access codes, one per line, and
// prints for each, tab-separated, either "ok", the public key in hex, the
// authorized-keys line and the private key PEM with "|" for line feeds, or
// "error" and the message.
#include <cstdio>
#include <iostream>
#include <string>

#include "tunnel/rescuecode/code.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto key = rescuecode::deriveKey(line);
    if (!key) {
      std::printf("error\t%s\n", key.error().message().c_str());
      continue;
    }
    std::string pem = rescuecode::opensshPrivateKey(*key);
    for (char& c : pem)
      if (c == '\n') c = '|';
    std::printf("ok\t");
    for (uint8_t b : key->publicKey) std::printf("%02x", b);
    std::printf("\t%s\t%s\n", rescuecode::publicKeyLine(*key).c_str(), pem.c_str());
  }
}
