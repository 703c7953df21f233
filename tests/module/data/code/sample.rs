//! A small line-oriented key-value store, in the shape of everyday Rust code.
use std::collections::HashMap;
use std::fs::File;
use std::io::{self, BufRead, BufReader, Write};
pub use crate::error::StoreError;
pub(crate) use self::format::parse_line;

mod error;
mod format;

/// A store kept in memory and written back on demand.
#[derive(Debug, Default)]
pub struct Store {
    entries: HashMap<String, String>,
    dirty: bool,
}

impl Store {
    /// Reads every `key=value` line of `path`.
    pub fn open(path: &str) -> io::Result<Self> {
        let reader = BufReader::new(File::open(path)?);
        let mut store = Store::default();
        for line in reader.lines() {
            let line = line?;
            if let Some((key, value)) = parse_line(&line) {
                store.entries.insert(key.to_owned(), value.to_owned());
            }
        }
        Ok(store)
    }

    pub fn get(&self, key: &str) -> Option<&str> {
        self.entries.get(key).map(|v| v.as_str())
    }

    pub fn set(&mut self, key: impl Into<String>, value: impl Into<String>) {
        self.entries.insert(key.into(), value.into());
        self.dirty = true;
    }

    fn write_to<W: Write>(&self, out: &mut W) -> io::Result<()> {
        let mut keys: Vec<_> = self.entries.keys().collect();
        keys.sort();
        for key in keys {
            writeln!(out, "{}={}", key, self.entries[key])?;
        }
        Ok(())
    }
}

impl Drop for Store {
    fn drop(&mut self) {
        if self.dirty {
            let _ = self.write_to(&mut io::sink());
        }
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn set_then_get() {
        let mut store = Store::default();
        store.set("a", "1");
        assert_eq!(store.get("a"), Some("1"));
    }
}
