using System.Runtime.CompilerServices;

[assembly: InternalsVisibleTo("Tavrin.Tests")]
