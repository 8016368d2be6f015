// Prints what serde_json makes of each input of a case table, as a fixture
// for the C++ reader and writer tests. The structs mirror the contract
// records field for field (reading and writing rules as serde attributes).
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


// ---- The contract records ----

fn one_u64() -> u64 {
    1
}

fn default_context_tokenizer() -> String {
    "cl100k_base".to_string()
}

macro_rules! wire_enum {
    ($name:ident { $($v:ident),* $(,)? }) => {
        #[derive(Serialize, Deserialize)]
        #[serde(rename_all = "snake_case")]
        enum $name { $($v),* }
    };
}

wire_enum!(MemoryKind { Preference, ProjectConvention, SemanticFact, EpisodicLesson, ProceduralHint });
wire_enum!(MemoryState { Candidate, Active, Conflicted, Stale, Archived, Tombstoned });
wire_enum!(MemoryActivation { Explicit, Automatic, OnDemand });
wire_enum!(AuthorityTier { Human, PackEvaluator, Agent });
wire_enum!(SkillCandidateState { Discovered, Candidate, Evaluated, Approved, Rejected, Published, Revised, Retired });
wire_enum!(ResourceKind { File, Directory, Document, Repository });
wire_enum!(ResourceSourceKind { File, Directory });
wire_enum!(ResourceState { Registered, Syncing, Ready, Failed, Removed });
wire_enum!(ContextDomain { Knowledge, Memory, Experience, Skill });
wire_enum!(RetrievalMode { Quick, Thinking });
wire_enum!(TaskPhase { Discover, Plan, Execute, Verify, Recover });
wire_enum!(RiskLevel { Low, Medium, High, Critical });

#[derive(Serialize, Deserialize)]
struct MemoryV2Fields {
    #[serde(default, skip_serializing_if = "Option::is_none")]
    applies_when: Option<BTreeMap<String, String>>,
    #[serde(default, skip_serializing_if = "Vec::is_empty")]
    facets: Vec<String>,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    valid_from: Option<String>,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    valid_to: Option<String>,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    authority_tier: Option<AuthorityTier>,
}

#[derive(Serialize, Deserialize)]
struct MemoryRecord {
    memory_id: String,
    kind: MemoryKind,
    state: MemoryState,
    content: String,
    scope: String,
    subject: String,
    activation: MemoryActivation,
    revision: u64,
    authority: f32,
    freshness: f32,
    sensitive: bool,
    verified: bool,
    created_at_unix_ms: u64,
    updated_at_unix_ms: u64,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    expires_at_unix_ms: Option<u64>,
    #[serde(default)]
    supports: Vec<EvidenceRef>,
    #[serde(default)]
    contradicts: Vec<EvidenceRef>,
    #[serde(flatten)]
    v2: MemoryV2Fields,
}

#[derive(Serialize, Deserialize)]
struct MemoryProposal {
    meta: RequestMeta,
    kind: MemoryKind,
    content: String,
    scope: String,
    subject: String,
    activation: MemoryActivation,
    #[serde(default)]
    sensitive: bool,
    #[serde(default, deserialize_with = "null_as_empty")]
    evidence: Vec<EvidenceRef>,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    expires_at_unix_ms: Option<u64>,
    #[serde(flatten)]
    v2: MemoryV2Fields,
}

#[derive(Serialize, Deserialize)]
struct MemoryGetRequest {
    meta: RequestMeta,
    memory_id: String,
}

#[derive(Serialize, Deserialize)]
struct ApplyMemory {
    meta: RequestMeta,
    expected_revision: u64,
    user_confirmed: bool,
}

#[derive(Serialize, Deserialize)]
struct MemoryTransition {
    meta: RequestMeta,
    expected_revision: u64,
}

#[derive(Serialize, Deserialize)]
struct TaskEpisode {
    episode_id: String,
    session_id: String,
    intent: String,
    host_attested: bool,
    #[serde(default, deserialize_with = "null_as_empty")]
    acceptance: Vec<String>,
    #[serde(default, deserialize_with = "null_as_empty")]
    actions: Vec<String>,
    #[serde(default, deserialize_with = "null_as_empty")]
    evidence: Vec<EvidenceRef>,
    #[serde(default, deserialize_with = "null_as_empty")]
    outcome: BTreeMap<String, Value>,
}

#[derive(Serialize, Deserialize)]
struct EpisodeCommand {
    meta: RequestMeta,
    episode: TaskEpisode,
    idempotency_key: String,
}

#[derive(Serialize, Deserialize)]
struct RecallLedgerEntry {
    item_id: String,
    revision_or_digest: String,
    selected_at_unix_ms: u64,
}

#[derive(Serialize, Deserialize)]
struct RecallLedger {
    session_id: String,
    entries: Vec<RecallLedgerEntry>,
}

#[derive(Serialize, Deserialize)]
struct OutcomeReceipt {
    receipt_id: String,
    request_id: String,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    bundle_id: Option<String>,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    skill_digest: Option<String>,
    host_attested: bool,
    succeeded: bool,
    #[serde(default, deserialize_with = "null_as_empty")]
    metrics: BTreeMap<String, f64>,
    #[serde(default, deserialize_with = "null_as_empty")]
    corrections: Vec<String>,
}

#[derive(Serialize, Deserialize)]
struct OutcomeCommand {
    meta: RequestMeta,
    receipt: OutcomeReceipt,
}

#[derive(Serialize, Deserialize)]
struct UseReceipt {
    receipt_id: String,
    request_id: String,
    bundle_request_id: String,
    host_attested: bool,
    #[serde(default, deserialize_with = "null_as_empty")]
    used_items: Vec<RecallLedgerEntry>,
    observed_at_unix_ms: u64,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    session_id: Option<String>,
}

#[derive(Serialize, Deserialize)]
struct UseCommand {
    meta: RequestMeta,
    receipt: UseReceipt,
}

#[derive(Serialize, Deserialize)]
struct SkillCandidate {
    candidate_id: String,
    state: SkillCandidateState,
    #[serde(default = "one_u64")]
    revision: u64,
    title: String,
    body: String,
    #[serde(default)]
    episode_ids: Vec<String>,
    #[serde(default)]
    failure_modes: Vec<String>,
    #[serde(default)]
    tools: Vec<String>,
}

#[derive(Serialize, Deserialize)]
struct SkillCandidateProposal {
    meta: RequestMeta,
    title: String,
    body: String,
    #[serde(default, deserialize_with = "null_as_empty")]
    episode_ids: Vec<String>,
    #[serde(default, deserialize_with = "null_as_empty")]
    failure_modes: Vec<String>,
    #[serde(default, deserialize_with = "null_as_empty")]
    tools: Vec<String>,
    #[serde(default)]
    explicit_user_request: bool,
}

#[derive(Serialize, Deserialize)]
struct SkillDecisionCommand {
    meta: RequestMeta,
    expected_revision: u64,
    user_confirmed: bool,
}

#[derive(Serialize, Deserialize)]
struct SkillProjection {
    skill_id: String,
    version: String,
    digest: String,
    #[serde(default, deserialize_with = "null_as_empty")]
    tools: Vec<String>,
}

#[derive(Serialize, Deserialize)]
struct SkillProjectionCommand {
    meta: RequestMeta,
    projection: SkillProjection,
}

#[derive(Serialize, Deserialize)]
struct EvalCase {
    case_id: String,
    kind: String,
    input: String,
    #[serde(default, deserialize_with = "null_as_empty")]
    acceptance: Vec<String>,
}

#[derive(Serialize, Deserialize)]
struct EvalReport {
    candidate_id: String,
    #[serde(default, deserialize_with = "null_as_empty")]
    cases: Vec<EvalCase>,
    passed: u32,
    failed: u32,
    host_attested: bool,
}

#[derive(Serialize, Deserialize)]
struct EvalCommand {
    meta: RequestMeta,
    report: EvalReport,
}

#[derive(Serialize, Deserialize)]
struct ResourceSource {
    kind: ResourceSourceKind,
    external_path: String,
    content_digest: String,
    revision: String,
}

#[derive(Serialize, Deserialize)]
struct ResourceSpec {
    resource_id: String,
    kind: ResourceKind,
    source: ResourceSource,
    #[serde(default, deserialize_with = "null_as_empty")]
    scopes: Vec<String>,
}

#[derive(Serialize, Deserialize)]
struct ResourceCommand {
    meta: RequestMeta,
    resource: ResourceSpec,
}

#[derive(Serialize, Deserialize)]
struct ResourceQuery {
    meta: RequestMeta,
}

#[derive(Serialize, Deserialize)]
struct ResourceSyncCommand {
    meta: RequestMeta,
    content_digest: String,
    revision: String,
}

#[derive(Serialize, Deserialize)]
struct ResourceRevision {
    resource_id: String,
    digest: String,
    parser_id: String,
    parser_version: String,
    generation: u64,
}

#[derive(Serialize, Deserialize)]
struct FileProblem {
    path: String,
    reason: String,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    detail: Option<String>,
}

#[derive(Serialize, Deserialize)]
struct ResourceStatus {
    resource_id: String,
    state: ResourceState,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    revision: Option<ResourceRevision>,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    source_revision: Option<String>,
    #[serde(default)]
    problems: Vec<String>,
    #[serde(default)]
    total: u32,
    #[serde(default)]
    indexed: u32,
    #[serde(default)]
    unchanged: u32,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    last_synced_at_unix_ms: Option<u64>,
    #[serde(default, skip_serializing_if = "Vec::is_empty")]
    indexed_uris: Vec<String>,
    #[serde(default, skip_serializing_if = "Vec::is_empty")]
    file_problems: Vec<FileProblem>,
}

#[derive(Serialize, Deserialize)]
struct SearchRequest {
    meta: RequestMeta,
    query: String,
    #[serde(default, deserialize_with = "null_as_empty")]
    domains: Vec<ContextDomain>,
    #[serde(default, deserialize_with = "null_as_empty")]
    scopes: Vec<String>,
    limit: u32,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    mode: Option<RetrievalMode>,
}

#[derive(Serialize, Deserialize)]
struct ScoreBreakdown {
    #[serde(default)]
    lexical: f32,
    #[serde(default)]
    dense: f32,
    #[serde(default)]
    rerank: f32,
    #[serde(default)]
    authority: f32,
    #[serde(default)]
    scope: f32,
    #[serde(default)]
    freshness: f32,
    #[serde(default)]
    conflict_penalty: f32,
    total: f32,
}

#[derive(Serialize, Deserialize)]
struct EvidenceRelation {
    from_id: String,
    relation: String,
    to_id: String,
    evidence: EvidenceRef,
}

#[derive(Serialize, Deserialize)]
struct ContextBudget {
    max_tokens: u32,
    #[serde(default)]
    reserved_response_tokens: u32,
    #[serde(default = "default_context_tokenizer")]
    tokenizer: String,
}

#[derive(Serialize, Deserialize)]
struct ContextRequest {
    meta: RequestMeta,
    intent: String,
    phase: TaskPhase,
    risk: RiskLevel,
    #[serde(default, deserialize_with = "null_as_empty")]
    scopes: Vec<String>,
    #[serde(default, deserialize_with = "null_as_empty")]
    tools: Vec<String>,
    budget: ContextBudget,
    #[serde(default, deserialize_with = "null_as_empty")]
    domains: Vec<ContextDomain>,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    session_id: Option<String>,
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
            "MemoryRecord" => run::<MemoryRecord>(&input),
            "MemoryProposal" => run::<MemoryProposal>(&input),
            "MemoryGetRequest" => run::<MemoryGetRequest>(&input),
            "ApplyMemory" => run::<ApplyMemory>(&input),
            "MemoryTransition" => run::<MemoryTransition>(&input),
            "TaskEpisode" => run::<TaskEpisode>(&input),
            "EpisodeCommand" => run::<EpisodeCommand>(&input),
            "RecallLedgerEntry" => run::<RecallLedgerEntry>(&input),
            "RecallLedger" => run::<RecallLedger>(&input),
            "OutcomeReceipt" => run::<OutcomeReceipt>(&input),
            "OutcomeCommand" => run::<OutcomeCommand>(&input),
            "UseReceipt" => run::<UseReceipt>(&input),
            "UseCommand" => run::<UseCommand>(&input),
            "SkillCandidate" => run::<SkillCandidate>(&input),
            "SkillCandidateProposal" => run::<SkillCandidateProposal>(&input),
            "SkillDecisionCommand" => run::<SkillDecisionCommand>(&input),
            "SkillProjection" => run::<SkillProjection>(&input),
            "SkillProjectionCommand" => run::<SkillProjectionCommand>(&input),
            "EvalCase" => run::<EvalCase>(&input),
            "EvalReport" => run::<EvalReport>(&input),
            "EvalCommand" => run::<EvalCommand>(&input),
            "ResourceSource" => run::<ResourceSource>(&input),
            "ResourceSpec" => run::<ResourceSpec>(&input),
            "ResourceCommand" => run::<ResourceCommand>(&input),
            "ResourceQuery" => run::<ResourceQuery>(&input),
            "ResourceSyncCommand" => run::<ResourceSyncCommand>(&input),
            "ResourceRevision" => run::<ResourceRevision>(&input),
            "FileProblem" => run::<FileProblem>(&input),
            "ResourceStatus" => run::<ResourceStatus>(&input),
            "SearchRequest" => run::<SearchRequest>(&input),
            "ScoreBreakdown" => run::<ScoreBreakdown>(&input),
            "EvidenceRelation" => run::<EvidenceRelation>(&input),
            "ContextBudget" => run::<ContextBudget>(&input),
            "ContextRequest" => run::<ContextRequest>(&input),
            _ => panic!("unknown type {}", ty),
        };
        writeln!(out, "{}\t{}\t{}", ty, escape(&input), result).unwrap();
    }
}
