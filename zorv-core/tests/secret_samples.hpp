#pragma once

// Fake credentials shaped like the real ones (prefix, alphabet and length), shared by every test
// that checks that secrets do not leave the program in the clear.

#include <array>
#include <string_view>

namespace zorv::test_samples {

struct SecretSample {
  std::string_view kind;    // name of the pattern that must find it
  std::string_view text;    // the text as it would arrive
  std::string_view secret;  // the part that must not survive redaction
};

inline constexpr std::array<SecretSample, 46> kSecretSamples{{
    {"pem_private_key",
     "before\n-----BEGIN RSA PRIVATE KEY-----\n"
     "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\n"
     "VTLw7onLRnrq0/IzW7yWR7QkrmBL7jTKEn5u+qKhbwKfBstIs+bMY2Zkp18gnTxK\n"
     "-----END RSA PRIVATE KEY-----\nafter",
     "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun"},
    {"pem_private_key",
     "-----BEGIN OPENSSH PRIVATE KEY-----\n"
     "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
     "-----END OPENSSH PRIVATE KEY-----",
     "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW"},
    {"pem_private_key",
     "-----BEGIN PRIVATE KEY-----\r\nMC4CAQAwBQYDK2VwBCIEIBH4pY2kcR9Qw0Pz3NxX5cUq1\r\n"
     "-----END PRIVATE KEY-----\r\n",
     "MC4CAQAwBQYDK2VwBCIEIBH4pY2kcR9Qw0Pz3NxX5cUq1"},
    {"anthropic_api_key",
     "ANTHROPIC_KEY sk-ant-api03-Zx9Qw8Er7Ty6Ui5Op4As3Df2Gh1Jk0LzXcVbNm-_qWeRtYuIoPaSdFgHjKl"
     "ZxCvBnM1234567890abcdefghijklmnopqrstuvAA in use",
     "Zx9Qw8Er7Ty6Ui5Op4As3Df2Gh1Jk0LzXcVbNm-_qWeRtYuIoPaSdFgHjKl"},
    {"openai_or_sk_key", "OPENAI=sk-4fJ8kL2mN9pQ3rS6tU1vW5xY7zA0bC2dE4fG6hI8jK0lM2nO",
     "4fJ8kL2mN9pQ3rS6tU1vW5xY7zA0bC2dE4fG6hI8jK0lM2nO"},
    {"openai_or_sk_key", "client(api_key_var) # sk-proj-Ab12Cd34Ef56Gh78Ij90Kl12Mn34_Op56-Qr78",
     "proj-Ab12Cd34Ef56Gh78Ij90Kl12Mn34_Op56-Qr78"},
    {"github_fine_pat",
     "GH_PAT: github_pat_11ABCDEFG0aBcDeFgHiJkLmN_oPqRsTuVwXyZ0123456789aBcDeFgHiJkLmNoPqRsTuVwXy"
     "Z012345678",
     "11ABCDEFG0aBcDeFgHiJkLmN_oPqRsTuVwXyZ0123456789"},
    {"github_token", "git clone https://ghp_1a2B3c4D5e6F7g8H9i0J1k2L3m4N5o6P7q8R@github.example/x",
     "1a2B3c4D5e6F7g8H9i0J1k2L3m4N5o6P7q8R"},
    {"github_token", "installation ghs_Q9w8E7r6T5y4U3i2O1p0A9s8D7f6G5h4J3k2",
     "Q9w8E7r6T5y4U3i2O1p0A9s8D7f6G5h4J3k2"},
    {"github_token", "oauth=gho_Mn3Bv5Cx7Zl9Kj1Hg3Fd5Sa7Qw9Er1Ty3Ui5Op",
     "Mn3Bv5Cx7Zl9Kj1Hg3Fd5Sa7Qw9Er1Ty3Ui5Op"},
    {"gitlab_token", "CI_JOB uses glpat-xY7zW3vU9tS1rQ5pO2nM for pushes", "xY7zW3vU9tS1rQ5pO2nM"},
    {"hf_token", "HF_HUB hf_AbCdEfGhIjKlMnOpQrStUvWxYz01234567",
     "AbCdEfGhIjKlMnOpQrStUvWxYz01234567"},
    {"npm_token", "//registry.npmjs.org/:_authToken=npm_Zx8Yw7Vu6Ts5Rq4Po3Nm2Lk1Ji0Hg9Fe8Dc7",
     "Zx8Yw7Vu6Ts5Rq4Po3Nm2Lk1Ji0Hg9Fe8Dc7"},
    {"stripe_key", "stripe.api_key(sk_test_4eC39HqLyjWDarjtT1zdp7dc)", "4eC39HqLyjWDarjtT1zdp7dc"},
    {"stripe_key", "restricted rk_live_51H8aBcDeFgHiJkLmNoPqRsTu ok", "51H8aBcDeFgHiJkLmNoPqRsTu"},
    {"slack_token", "SLACK_BOT xoxb-1234567890-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx",
     "1234567890-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx"},
    {"slack_token", "user token xoxp-2468013579-1357924680-ZyXwVuTsRq", "2468013579-1357924680"},
    {"google_api_key", "maps?key=AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q&q=x",
     "SyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q"},
    {"aws_access_key", "aws_access_key_id = AKIAIOSFODNN7EXAMPLE", "IOSFODNN7EXAMPLE"},
    {"aws_access_key", "arn-ish:ASIAY34FZKBOKMUTVV7Atrailing", "Y34FZKBOKMUTVV7A"},
    {"zorv_bearer_token", "token file: zorv_9f86d081884c7d659a2feaa0c55ad015",
     "9f86d081884c7d659a2feaa0c55ad015"},
    {"jwt_token",
     "session eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ"
     ".dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U expired",
     "dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"},
    {"bearer_header", "Authorization: Bearer abc123def456ghi789jkl", "abc123def456ghi789jkl"},
    {"bearer_header", "authorization:bearer   Zm9vYmFyYmF6cXV4/+=.~_-", "Zm9vYmFyYmF6cXV4"},
    {"bearer_token", "curl -H 'X-Auth: bearer Zm9vYmFyYmF6cXV4MTIz' https://api.example",
     "Zm9vYmFyYmF6cXV4MTIz"},
    {"kv_secret", "password = \"CorrectHorseBatteryStaple\"", "CorrectHorseBatteryStaple"},
    {"kv_secret", "{\"client-secret\": \"s3cr3t.value_ABC123\"}", "s3cr3t.value_ABC123"},
    {"kv_secret", "export API_KEY=abcd1234efgh5678ijkl", "abcd1234efgh5678ijkl"},
    {"kv_secret", "Refresh_Token: 'zyxwvutsrqponmlk'", "zyxwvutsrqponmlk"},
    {"kv_secret", "passwd=Tr0ub4dor.3xtra-long", "Tr0ub4dor"},
    {"aws_secret_access_key", "aws_secret_access_key=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
     "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
    {"aws_secret_access_key",
     "export AWS_SECRET_ACCESS_KEY=\"je7MtGbClwBF/2Zp9Utk/h3yCo8nvbEXAMPLEKEY\"",
     "je7MtGbClwBF/2Zp9Utk/h3yCo8nvbEXAMPLEKEY"},
    {"aws_secret_access_key", "{\"SecretAccessKey\": \"Zm9vYmFyYmF6cXV4+0123456789abcdEXAMPLE\"}",
     "Zm9vYmFyYmF6cXV4+0123456789abcdEXAMPLE"},
    {"url_password", "DATABASE_URL=postgres://admin:Pr0dPassw0rd@db.internal:5432/app",
     "Pr0dPassw0rd"},
    {"url_password", "cache at redis://:s3cr3t-cache@cache:6379/0", "s3cr3t-cache"},
    {"password_assignment", "DB_PASSWORD: hunter2", "hunter2"},
    {"password_assignment", "password: hunter2", "hunter2"},
    {"password_assignment", "MYSQL_ROOT_PASSWORD=toor!", "toor!"},
    {"password_assignment", "{\"dbPassword\": \"p@ss w0rd\"}", "p@ss w0rd"},
    {"pgp_private_key",
     "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n"
     "lQOYBF8pP0gBCADJq3mC7u0YkQ0n5l2bM3w4f6a7Z9yX2Vq1c8dEoA5sT6rU7vW8\n=Xy9Z\n"
     "-----END PGP PRIVATE KEY BLOCK-----\n",
     "lQOYBF8pP0gBCADJq3mC7u0YkQ0n5l2bM3w4f6a7Z9yX2Vq1c8dEoA5sT6rU7vW8"},
    {"pgp_private_key",
     "-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: GnuPG v2\n\n"
     "lQVYBGBdZ3kBDADhR2xk0o9yYq8wZx1T4m3n5b6v7c8x9z0a1s2d3f4g5h6j7k8l\n"
     "9AbCdEfGhIjKlMnOpQrStUvWxYz0123456789",
     "9AbCdEfGhIjKlMnOpQrStUvWxYz0123456789"},
    {"pem_private_key_no_end",
     "cat id_rsa\n-----BEGIN RSA PRIVATE KEY-----\n"
     "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\n"
     "VTLw7onLRnrq0/IzW7yWR7QkrmBL7jTKEn5u+qKhbwKfBstIs+bMY2Zkp18gnTxK\n",
     "VTLw7onLRnrq0/IzW7yWR7QkrmBL7jTKEn5u+qKhbwKfBstIs+bMY2Zkp18gnTxK"},
    {"pem_private_key_no_end",
     R"({"key": "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nBKcwggSjAgEAAoIBAQC7"})",
     "BKcwggSjAgEAAoIBAQC7"},
    {"netrc_password", "machine api.example.com\n  login deploy\n  password s3cr3tNetrcValue\n",
     "s3cr3tNetrcValue"},
    {"netrc_password", "default password hunter2x account ops", "hunter2x"},
    {"docker_auth",
     R"({"auths":{"registry.example.com":{"auth":"ZGVwbG95OmhvdW5kLXRvb3Rocy05OQ=="}}})",
     "ZGVwbG95OmhvdW5kLXRvb3Rocy05OQ=="},
}};

// Personal data: kept by the secrets-only redaction, removed by the one that includes it.
inline constexpr std::array<SecretSample, 4> kPiiSamples{{
    {"pii_email", "Contact jane.doe@example.com for access.", "jane.doe@example.com"},
    {"pii_email", "From: <ops+alerts@mail.corp.example.org>", "ops+alerts@mail.corp.example.org"},
    {"pii_ssn", "SSN 078-05-1120 on file", "078-05-1120"},
    {"pii_ssn", "id:219-09-9999.", "219-09-9999"},
}};

// Ordinary texts that look a little like secrets but must come out byte for byte unchanged.
inline constexpr std::array<std::string_view, 32> kPlainTexts{{
    "",
    "The quick brown fox jumps over the lazy dog.\nSecond line\twith a tab.",
    "fn main() { let total: u64 = items.iter().map(|x| x.len() as u64).sum(); }",
    "for (int i = 0; i < n; ++i) { if (token == nullptr) return -1; }",
    "/home/dev/projects/zorv/zorv-core/src/federation/sanitize.cpp",
    "C:\\Users\\dev\\AppData\\Local\\zorv\\logs\\2024-05-01.log",
    "commit 3f2a9c1d8e7b6a5f4e3d2c1b0a9f8e7d6c5b4a39",
    "sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
    "id 123e4567-e89b-12d3-a456-426614174000",
    "token: abc123",
    "api_key = \"12345678901\"",
    "Use a Bearer token in the Authorization header.",
    "Ask the task-runner to retry; see risk-log.",
    "na\u00efve caf\u00e9 \u2014 \u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8",
    "Call 555-123-4567 before 2024-01-15 or 12-34-5678.",
    "See [the docs](https://example.com/docs#install) and [BEGIN here].",
    "version 1.2.3-beta+build.45 of npm_config",
    "mail root@localhost",
    "AKIA is the prefix of AWS key ids; sk- is another.",
    "zorv_deadbeef and ghp_short",
    "eyJhbGciOiJIUzI1NiJ9 alone",
    "if password == expected: return True",
    "Rotate passwords: monthly; DB_PASSWORD_FILE=/run/secrets/db",
    "See https://example.com:8443/login?next=/home and postgres://db.internal:5432/app",
    "ssh://deploy@build-01/srv and http://localhost:8080@",
    // Near misses of the key blocks, .netrc entries and registry logins.
    "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA\n-----END PUBLIC "
    "KEY-----",
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQENBFzCx1EBCAC5\n",
    "Look for -----BEGIN RSA PRIVATE KEY----- in the file.",
    "-----BEGIN OPENSSH PRIVATE KEY-----\nnot the key itself, just prose\n",
    "Machine learning password policy: rotate yearly; machine build-01 login ci",
    R"({"auth": true, "author": "Jane Doe", "oauth": "ZGVwbG95OmhvdW5k"})",
    R"({"auths":{"ghcr.io":{"auth":"none"}}})",
}};

}  // namespace zorv::test_samples
