// Prints what serde_json makes of each input of a case table, as a fixture
// for the C++ reader and writer tests.
//
// Input (stdin): lines "Type<TAB>input"; '#' starts a comment line. In the
// input, "\\" is a backslash, "\xHH" a byte, and "${N*TEXT}$" is TEXT
// repeated N times (TEXT holds no "}$").
//
// Output (stdout), one line per case, tab-separated:
//   type, input (escaped as above, expanded),
//   stored form: "ok" or "err <message at line L column C>",
//   HTTP body form (trailing bytes ignored): "ok", "data" or "syntax",
//   and when the stored form read: compact text, JSON value form (compact,
//   sorted keys, f32 widened), pretty text; each escaped as above.
use serde::{Deserialize, Deserializer, Serialize};
use serde_json::Value;
use std::collections::BTreeMap;
use std::io::{self, BufRead, Write};

#[derive(Serialize, Deserialize)]
struct PartitionKey {
    app_id: String,
    principal_id: String,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    workspace_id: Option<String>,
}

#[derive(Serialize, Deserialize)]
struct RequestMeta {
    request_id: String,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    idempotency_key: Option<String>,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    deadline_unix_ms: Option<u64>,
    partition: PartitionKey,
}

#[derive(Serialize, Deserialize)]
#[serde(rename_all = "snake_case")]
enum EvidenceKind {
    Source,
    UserStatement,
    ToolResult,
    Artifact,
    Validation,
    TaskEpisode,
    SkillVersion,
}

#[derive(Serialize, Deserialize)]
struct EvidenceRef {
    kind: EvidenceKind,
    source_id: String,
    revision_or_digest: String,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    locator: Option<String>,
    observed_at_unix_ms: u64,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    statement: Option<String>,
}

#[derive(Serialize, Deserialize)]
#[serde(rename_all = "snake_case")]
enum Mode {
    Fast,
    Deep,
}

fn one() -> u64 {
    1
}

fn null_as_empty<'de, D, T>(d: D) -> Result<T, D::Error>
where
    D: Deserializer<'de>,
    T: Deserialize<'de> + Default,
{
    Ok(Option::<T>::deserialize(d)?.unwrap_or_default())
}

// One record with every reading and writing rule the contract uses.
#[derive(Serialize, Deserialize)]
struct Sample {
    name: String,
    count: u32,
    score: f32,
    weight: f64,
    flag: bool,
    mode: Mode,
    #[serde(default = "one")]
    revision: u64,
    #[serde(default)]
    enabled: bool,
    #[serde(default)]
    tags: Vec<String>,
    #[serde(default, deserialize_with = "null_as_empty", skip_serializing_if = "Vec::is_empty")]
    notes: Vec<String>,
    #[serde(default, deserialize_with = "null_as_empty")]
    metrics: BTreeMap<String, f64>,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    alt_mode: Option<Mode>,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    details: Option<Value>,
    #[serde(default)]
    evidence: Vec<EvidenceRef>,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    partition: Option<PartitionKey>,
}

fn unescape(s: &str) -> Vec<u8> {
    let b = s.as_bytes();
    let mut out = Vec::new();
    let mut i = 0;
    while i < b.len() {
        if b[i] == b'\\' && i + 1 < b.len() && b[i + 1] == b'\\' {
            out.push(b'\\');
            i += 2;
        } else if b[i] == b'\\' && i + 3 < b.len() && b[i + 1] == b'x' {
            let h = std::str::from_utf8(&b[i + 2..i + 4]).unwrap();
            out.push(u8::from_str_radix(h, 16).unwrap());
            i += 4;
        } else if b[i] == b'$' && i + 1 < b.len() && b[i + 1] == b'{' {
            let star = i + s[i..].find('*').unwrap();
            let close = star + s[star..].find("}$").unwrap();
            let n: usize = s[i + 2..star].parse().unwrap();
            let text = unescape(&s[star + 1..close]);
            for _ in 0..n {
                out.extend_from_slice(&text);
            }
            i = close + 2;
        } else {
            out.push(b[i]);
            i += 1;
        }
    }
    out
}

fn escape(b: &[u8]) -> String {
    let mut out = String::new();
    for &c in b {
        match c {
            b'\\' => out.push_str("\\\\"),
            0x20..=0x7e => out.push(c as char),
            _ => out.push_str(&format!("\\x{:02X}", c)),
        }
    }
    out
}

// serde 1.0.152 shows a whole float in a message without its ".0"
// ("floating point `1`"); the messages we reproduce keep it ("`1.0`").
fn with_decimal_point(msg: String) -> String {
    let key = "floating point `";
    let mut out = String::new();
    let mut rest = msg.as_str();
    while let Some(at) = rest.find(key) {
        let start = at + key.len();
        out.push_str(&rest[..start]);
        let end = start + rest[start..].find('`').unwrap();
        let num = &rest[start..end];
        out.push_str(num);
        let finite = num.bytes().all(|c| c == b'-' || c.is_ascii_digit());
        if finite {
            out.push_str(".0");
        }
        rest = &rest[end..];
    }
    out.push_str(rest);
    out
}

fn run<T: Serialize + for<'de> Deserialize<'de>>(input: &[u8]) -> String {
    let stored = serde_json::from_slice::<T>(input);
    let mut http_de = serde_json::Deserializer::from_slice(input);
    let http = match T::deserialize(&mut http_de) {
        Ok(_) => "ok",
        Err(e) => match e.classify() {
            serde_json::error::Category::Data => "data",
            _ => "syntax",
        },
    };
    match stored {
        Err(e) => format!("err {}\t{}", with_decimal_point(e.to_string()), http),
        Ok(v) => {
            let compact = serde_json::to_vec(&v).unwrap();
            let value = serde_json::to_vec(&serde_json::to_value(&v).unwrap()).unwrap();
            let pretty = serde_json::to_vec_pretty(&v).unwrap();
            format!("ok\t{}\t{}\t{}\t{}", http, escape(&compact), escape(&value), escape(&pretty))
        }
    }
}

fn main() {
    let stdin = io::stdin();
    let mut out = io::stdout().lock();
    for line in stdin.lock().lines() {
        let line = line.unwrap();
        if line.is_empty() || line.starts_with('#') {
            continue;
        }
        let (ty, raw) = line.split_once('\t').expect("Type<TAB>input");
        let input = unescape(raw);
        let result = match ty {
            "PartitionKey" => run::<PartitionKey>(&input),
            "RequestMeta" => run::<RequestMeta>(&input),
            "EvidenceRef" => run::<EvidenceRef>(&input),
            "Sample" => run::<Sample>(&input),
            "Value" => run::<Value>(&input),
            _ => panic!("unknown type {}", ty),
        };
        writeln!(out, "{}\t{}\t{}", ty, escape(&input), result).unwrap();
    }
}
