#include "testbed/serverbox/connection_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "connection_key_setting.h"

namespace tethra::serverbox {
namespace {

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

Block16 aes128Block(const Block16& key, const Block16& in, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("AES: cannot allocate a cipher context");
  const int mode = encrypt ? 1 : 0;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, mode) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    throw std::runtime_error("AES: cannot set up AES-128-ECB");
  }
  Block16 out{};
  int written = 0;
  int finalWritten = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &finalWritten) != 1 ||
      written + finalWritten != static_cast<int>(out.size())) {
    throw std::runtime_error("AES: block operation failed");
  }
  return out;
}

}  // namespace

ConnectionCipher::ConnectionCipher() {
  Block16 block = {TETHRA_CONNECTION_KEY_BLOCK_BYTES};
  Block16 cipherKey = {TETHRA_CONNECTION_KEY_CIPHER_BYTES};
  auto wipe = [&] {
    OPENSSL_cleanse(block.data(), block.size());
    OPENSSL_cleanse(cipherKey.data(), cipherKey.size());
  };
  try {
    key_ = aes128Block(cipherKey, block, /*encrypt=*/false);
  } catch (...) {
    wipe();
    throw;
  }
  wipe();
}

ConnectionCipher::~ConnectionCipher() {
  OPENSSL_cleanse(key_.data(), key_.size());
}

Block16 ConnectionCipher::encrypt(const Block16& plain) const {
  return aes128Block(key_, plain, true);
}

Block16 ConnectionCipher::decrypt(const Block16& cipher) const {
  return aes128Block(key_, cipher, false);
}

}  // namespace tethra::serverbox
