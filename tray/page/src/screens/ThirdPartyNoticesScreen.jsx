import notices from 'virtual:third-party-notices';

export default function ThirdPartyNoticesScreen() {
  return (
    <div className="notices">
      <pre className="notices__text">{notices}</pre>
    </div>
  );
}
