// Writes the reference glob and ignore decisions that src/ghcore reproduces
// into the fixture directory given as the first argument:
//   cargo run --release -- ../../../tests/ghcore/fixtures
// Files are plain text, one case per line, fields separated by tabs; no case
// holds a tab or a line break. Gitignore rule sets join their lines with '|'.

use std::fmt::Write as _;
use std::fs;
use std::path::{Path, PathBuf};

use globset::GlobBuilder;
use ignore::gitignore::GitignoreBuilder;
use ignore::{Match, WalkBuilder};

// Glob settings of the glob operation: literal separator, backslash escapes.
fn build(pattern: &str) -> Result<regex_like::Glob, String> {
    GlobBuilder::new(pattern)
        .literal_separator(true)
        .backslash_escape(true)
        .build()
        .map(regex_like::Glob)
        .map_err(|e| e.to_string())
}

mod regex_like {
    pub struct Glob(pub globset::Glob);
    impl Glob {
        pub fn is_match(&self, path: &str) -> bool {
            self.0.compile_matcher().is_match(path)
        }
    }
}

const SYNTAX: &[&str] = &[
    "a", "*", "?", "[", "[]", "[!", "[!]", "[]]", "[!]]", "[a-", "[z-a]", "[z--]", "[a-z]", "[-a]",
    "[a-]", "{", "}", "{a,b", "a}", "a{b}c}", "{a,{b,c}}", "{{a}}", "\\", "a\\", "a\\*", "\\[", "[\\]",
    "[\\]]", "**", "a/**", "**/a", "a/**/b", "a**", "**b", "a/**b", "{a,b}/**", "{**/a,b}", "[{]", "[}]",
    ",", "a,b", "{,}", "{a,}", "{}", "[^a]", "[!a]", "[a-c-e]", "[---]", "[é-ê]", "[ê-é]", "é?",
    "a{b,c}d", "*.{rs,toml}", "a/*/c", "[/]", "[!/]", "[.-0]", "***", "a/***", "{a,b]", "[{a,b}]",
];

const MATCH_PATTERNS: &[&str] = &[
    "*", "?", "??", "a?", "a*", "*.rs", "**/*.rs", "src/*.rs", "src/**", "**", "**/a", "a/**", "a/**/b",
    "x/**", "a**", "**b", "a/**b", "{a,b}", "{a,b}/**", "a{b,}", "{,}", "a{,}", "[ab]", "[!a]", "[^a]",
    "[a-c]", "[]]", "[-a]", "[a-]", "\\*", "\\?", "a,b", "{a\\,b,c}", "[/]", "[!/]", "a[/]b", "a?b",
    "é", "[é]", "[!é]", "*/*", "*/**", "a/*/b", "{**/a,b}", "*{a,b}", "[.-0]", "a/[!x]", "\\a",
];

const MATCH_PATHS: &[&str] = &[
    "a", "b", "ab", "abc", "a/b", "a/b/c", "a/c/d/b", "a/b/b", "x", "x/y", "x/y/z", "xa", "a.rs",
    "src/a.rs", "src/lib/b.rs", "src", "a,b", "a}", "{a", "é", "éa", "aé", "é/x", "[", "]", "-", "*",
    "?", "a b", ".hidden", "dir/.hidden", "/", "a/", "/a", "a//b", "aab", "bb", "a/x/a", "b/a",
];

// (rules joined by '|', path below the ignore file's directory, is_dir)
const RULES: &[(&str, &str, bool)] = &[
    ("*.log", "a.log", false),
    ("*.log", "d/a.log", false),
    ("*.log", "a.log", true),
    ("*.log", "a.logx", false),
    ("/a", "a", false),
    ("/a", "d/a", false),
    ("a/", "a", false),
    ("a/", "a", true),
    ("a/", "d/a", true),
    ("a/b", "a/b", false),
    ("a/b", "d/a/b", false),
    ("!a", "a", false),
    ("a|!a", "a", false),
    ("!a|a", "a", false),
    ("*.log|!keep.log", "keep.log", false),
    ("*.log|!keep.log", "other.log", false),
    ("\\!a", "!a", false),
    ("\\!a", "a", false),
    ("\\#a", "#a", false),
    ("#a", "#a", false),
    ("a ", "a", false),
    ("a   ", "a", false),
    ("a\\ ", "a ", false),
    ("a\\ ", "a", false),
    ("a/**", "a", true),
    ("a/**", "a/b", false),
    ("a/**", "a/b/c", false),
    ("**/a", "a", false),
    ("**/a", "x/y/a", false),
    ("a/**/b", "a/b", false),
    ("a/**/b", "a/x/y/b", false),
    ("doc/*.txt", "doc/a.txt", false),
    ("doc/*.txt", "doc/x/a.txt", false),
    ("doc/*.txt", "x/doc/a.txt", false),
    ("[", "[", false),
    ("a[", "a[", false),
    ("*.[", "x.[", false),
    ("[a-z].txt", "q.txt", false),
    ("build/", "build", true),
    ("/build/", "build", true),
    ("/build/", "x/build", true),
    ("build/|!build/", "build", true),
    ("a\\", "a\\", false),
    ("a\\", "a", false),
    ("?", "é", false),
    ("\\a", "a", false),
    ("a/", "a/b", false),
    ("*", "x/y", false),
    ("/*", "x/y", false),
    ("/*", "x", false),
    ("x/", "x/y", false),
    ("**", "x/y", false),
    ("/**", "x/y", false),
    ("abc/", "abc", false),
    ("{a,b}", "b", false),
    ("{a", "{a", false),
    (".env|!.env", ".env", false),
    ("*|!*/", "d", true),
    ("*|!*/", "f", false),
];

fn line(out: &mut String, fields: &[&str]) {
    out.push_str(&fields.join("\t"));
    out.push('\n');
}

fn glob_fixtures(dir: &Path) {
    let mut s = String::from("# pattern\tok or the error text (literal separator, backslash escapes)\n");
    for p in SYNTAX {
        match build(p) {
            Ok(_) => line(&mut s, &[p, "ok"]),
            Err(e) => line(&mut s, &[p, &e]),
        }
    }
    fs::write(dir.join("glob_syntax.txt"), s).unwrap();

    let mut s = String::from("# pattern\tpath\t1 when it matches\n");
    for p in MATCH_PATTERNS {
        let g = build(p).unwrap_or_else(|e| panic!("{}: {}", p, e));
        for path in MATCH_PATHS {
            line(&mut s, &[p, path, if g.is_match(path) { "1" } else { "0" }]);
        }
    }
    fs::write(dir.join("glob_match.txt"), s).unwrap();

    let mut s = String::from("# rules ('|' between lines)\tpath\td or f\tignore, whitelist or none\n");
    for (rules, path, is_dir) in RULES {
        let mut b = GitignoreBuilder::new("/r");
        for l in rules.split('|') {
            let _ = b.add_line(None, l);
        }
        let gi = b.build().unwrap();
        let m = match gi.matched(Path::new("/r").join(path), *is_dir) {
            Match::None => "none",
            Match::Ignore(_) => "ignore",
            Match::Whitelist(_) => "whitelist",
        };
        line(&mut s, &[rules, path, if *is_dir { "d" } else { "f" }, m]);
    }
    fs::write(dir.join("ignore_rules.txt"), s).unwrap();
}

fn unescape(s: &str) -> String {
    s.replace("\\n", "\n")
}

// Builds the tree of ignore_tree.txt in a scratch directory and writes what
// the ignore-aware walk yields below its "root".
fn walk_fixture(dir: &Path) {
    let spec = fs::read_to_string(dir.join("ignore_tree.txt")).unwrap();
    let tmp = std::env::temp_dir().join(format!("glob-oracle-{}", std::process::id()));
    let _ = fs::remove_dir_all(&tmp);
    for l in spec.lines() {
        if l.is_empty() || l.starts_with('#') {
            continue;
        }
        let f: Vec<&str> = l.split('\t').collect();
        let p = tmp.join(f[1]);
        match f[0] {
            "D" => fs::create_dir_all(&p).unwrap(),
            "F" => {
                fs::create_dir_all(p.parent().unwrap()).unwrap();
                fs::write(&p, unescape(f.get(2).copied().unwrap_or(""))).unwrap();
            }
            "L" => {
                fs::create_dir_all(p.parent().unwrap()).unwrap();
                std::os::unix::fs::symlink(f[2], &p).unwrap();
            }
            k => panic!("unknown kind {}", k),
        }
    }
    std::env::set_var("HOME", tmp.join("home"));
    std::env::set_var("XDG_CONFIG_HOME", tmp.join("xdg"));
    let root = tmp.join("root");
    let mut s = String::from("# entries the ignore-aware walk yields below root (d or f), sorted\n");
    for (depth, name) in [(None, "all"), (Some(1), "depth1")] {
        let mut found: Vec<(String, bool)> = WalkBuilder::new(&root)
            .hidden(true)
            .ignore(true)
            .git_ignore(true)
            .git_exclude(true)
            .git_global(true)
            .parents(false)
            .require_git(false)
            .follow_links(false)
            .max_depth(depth)
            .build()
            .filter_map(|e| e.ok())
            .filter(|e| e.depth() > 0)
            .map(|e| {
                let rel = e.path().strip_prefix(&root).unwrap().to_string_lossy().into_owned();
                (rel, e.file_type().map_or(false, |t| t.is_dir()))
            })
            .collect();
        found.sort();
        for (rel, is_dir) in found {
            line(&mut s, &[name, if is_dir { "d" } else { "f" }, &rel]);
        }
    }
    fs::write(dir.join("ignore_walk.txt"), s).unwrap();
    fs::remove_dir_all(&tmp).unwrap();
}

fn main() {
    let dir = PathBuf::from(std::env::args().nth(1).expect("fixture directory"));
    glob_fixtures(&dir);
    walk_fixture(&dir);
}
