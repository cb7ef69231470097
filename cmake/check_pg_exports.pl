#!/usr/bin/perl
# check_pg_exports.pl <module.so> <library name> --module-sql <files...>
#                     --sql <files...> --extra <names...>
#
# Holds the dynamic symbols a server module defines to what the server may
# look up in it (see qv_check_pg_exports in QvPg.cmake): Pg_magic_func,
# _PG_init, _PG_fini, every C function that the SQL scripts declare in this
# library together with its pg_finfo_ record, and the extra names. Fails
# when the module exports anything else, or when it does not export a
# function the scripts declare (CREATE EXTENSION would then fail).
use strict;
use warnings;

my ($module, $libname, @rest) = @ARGV;
die "usage: $0 <module.so> <library name> --module-sql ... --sql ... --extra ...\n"
  unless defined $libname;

my %lists = ('--module-sql' => [], '--sql' => [], '--extra' => []);
my $into;
for my $arg (@rest) {
  if (exists $lists{$arg}) { $into = $lists{$arg}; next; }
  die "argument before --module-sql, --sql or --extra: $arg\n" unless $into;
  push @$into, $arg;
}

# The C functions a script declares in this library: symbol => SQL name.
sub declared {
  my ($file, $own) = @_;
  open(my $fh, '<', $file) or die "cannot read $file: $!\n";
  local $/;
  my $sql = <$fh>;
  close $fh;
  $sql =~ s/--[^\n]*//g;
  my %found;
  # A statement runs to its first semicolon; the bodies of functions in
  # other languages hold semicolons, but never an AS '<library>' clause.
  while ($sql =~ /CREATE\s+(?:OR\s+REPLACE\s+)?FUNCTION\s+([^\s(]+)\s*\(([^;]*?)\bAS\s+'([^']*)'(?:\s*,\s*'([^']*)')?([^;]*)/gsi) {
    my ($name, $lib, $symbol, $tail) = ($1, $3, $4, $5);
    next unless $tail =~ /\bLANGUAGE\s+C\b/i || $2 =~ /\bLANGUAGE\s+C\b/i;
    my $mine = $own ? $lib eq 'MODULE_PATHNAME' : $lib eq "\$libdir/$libname";
    next unless $mine;
    $name =~ s/^.*\.//;
    if ($name =~ /^"(.*)"$/) { $name = $1; } else { $name = lc $name; }
    $symbol = $name unless defined $symbol;
    $found{$symbol} = $name;
  }
  return %found;
}

my %required;
for my $f (@{$lists{'--module-sql'}}) { my %d = declared($f, 1); @required{keys %d} = values %d; }
for my $f (@{$lists{'--sql'}}) { my %d = declared($f, 0); @required{keys %d} = values %d; }

my %allowed = map { $_ => 1 } qw(Pg_magic_func _PG_init _PG_fini);
for my $s (keys %required) { $allowed{$s} = 1; $allowed{"pg_finfo_$s"} = 1; }
$allowed{$_} = 1 for @{$lists{'--extra'}};

open(my $nm, '-|', 'nm', '-D', '--defined-only', $module) or die "cannot run nm: $!\n";
my %exported;
while (my $line = <$nm>) {
  chomp $line;
  my @f = split ' ', $line;
  next unless @f >= 3;
  $exported{$f[2]} = 1;
}
close $nm or die "nm -D --defined-only $module failed\n";

my @extra = sort grep { !$allowed{$_} } keys %exported;
my @missing = sort grep { !$exported{$_} || !$exported{"pg_finfo_$_"} } keys %required;
if (!$exported{'Pg_magic_func'}) { push @missing, 'Pg_magic_func'; }

print "$module: ", scalar(keys %exported), " exported symbols, ",
  scalar(keys %required), " SQL-callable functions\n";
print "exported but not called by the server (make it static or leave it hidden): $_\n" for @extra;
print "declared in SQL but not exported with its info record (QV_FUNCTION_INFO_V1): $_\n" for @missing;
exit((@extra || @missing) ? 1 : 0);
