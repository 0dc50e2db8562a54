// A release key pair for tests only. The signed-mode test launcher (Brannock-signed-test) trusts
// its public half, which is the secret key's last 64 digits (tests/CMakeLists.txt reads it from
// here). It signs nothing but test releases on loopback; no build meant for players trusts it.
#pragma once

namespace testing_support {

inline constexpr const char* kTestReleaseSecretKey =
    "3d29a0e0b333e9b7bffa402150d8b1ec0fffc12c095ad9db75b5caa56ed7798d"
    "1af23ca7a6799da282387e62761858637d0a1706191eb03228163b3ffa47ab90";

}  // namespace testing_support
